/*
 * Builds, parses, classifies and prints addresses held as 4 or 16 bytes; To4 recognises both a
 * 4-byte address and the IPv4-mapped 16-byte form, and IsUnspecified and String rely on it so both
 * forms behave alike.
 */
#include "platform/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace treacle {

IP IP::V4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Ten zero bytes, then 0xff 0xff, then the four IPv4 bytes.
  return IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

std::optional<IP> IP::Parse(std::string_view text) {
  // The length limit leaves room for the terminating NUL, and an embedded NUL is refused because
  // inet_pton would stop there.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t out[16];
  // A text without a colon is tried only as IPv4, one with a colon only as IPv6.
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, out) == 1) return IP(std::vector<uint8_t>(out, out + 4));
  } else if (inet_pton(AF_INET6, buf, out) == 1) {
    return IP(std::vector<uint8_t>(out, out + 16));
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (bytes_.size() == 4) return std::array<uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (bytes_.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (bytes_[i] != 0) return std::nullopt;
    if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  }
  return std::nullopt;
}

bool IP::IsUnspecified() const {
  // An IPv4-mapped all-zero address also counts as unspecified.
  if (auto v4 = To4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  if (bytes_.size() != 16) return false;
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string IP::String() const {
  static const char kHex[] = "0123456789abcdef";
  if (bytes_.empty()) return "<nil>";
  if (auto v4 = To4()) {
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
           std::to_string((*v4)[3]);
  }
  if (bytes_.size() != 16) {
    // Any length other than 4 or 16 prints "?" followed by the bytes in hex.
    std::string out = "?";
    for (uint8_t b : bytes_) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The leftmost longest run of at least two zero groups.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon right after "::"; with no run, best + bestLen is -1 and never matches.
    if (i > 0 && i != best + bestLen) out += ':';
    char buf[8];
    int n = 0;
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (g >> shift) & 15;
      // Leading zero digits are dropped, but shift 0 always prints a digit, so an all-zero group
      // shows "0".
      if (digit != 0 || started || shift == 0) {
        buf[n++] = kHex[digit];
        started = true;
      }
    }
    out.append(buf, n);
  }
  return out;
}

}  // namespace treacle
