#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace treacle {

// An IP address as the protocol carries it: 0 bytes (none), 4 (IPv4) or 16
// (IPv6, or IPv4 in its mapped form ::ffff:a.b.c.d). Other lengths can be
// held and shown, but name no host.
class IP {
 public:
  IP() = default;
  explicit IP(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP({a, b, c, d}); }
  // The 16-byte mapped form of an IPv4 address.
  static IP V4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes) { return IP(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
  // Parses dotted IPv4 or IPv6 text (no brackets, no zone); nothing on failure.
  static std::optional<IP> Parse(std::string_view text);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // The four IPv4 bytes of a 4-byte or mapped 16-byte address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // 0.0.0.0 or :: (also ::ffff:0.0.0.0).
  bool IsUnspecified() const;

  // "<nil>", dotted IPv4, IPv6 with the leftmost longest run of two or more
  // zero groups shortened to "::" (never a dotted tail), or "?" and hex.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace treacle
