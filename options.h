#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace treacle {

// The help texts of the three options.
inline constexpr const char* kListenHelp = "address to listen on, e.g 127.0.0.1:8000 (required)";
inline constexpr const char* kRateHelp = "rate to limit to, in kpbs (required)";
inline constexpr const char* kLatencyHelp = "Latency to add to operations, in ms (required)";

// A decimal integer in the signed 32-bit range: an optional sign, then one or
// more digits and nothing else; leading zeros are fine.
std::optional<int32_t> ParseDecimal(std::string_view text);

// The options once they have passed every check.
struct Options {
  std::string listen;
  int32_t rate = 0;     // units of 1024 bytes per second
  int32_t latency = 0;  // milliseconds
};

// Runs all five checks in order and returns the message of each that failed;
// `out` receives the parsed numbers when every check passes.
std::vector<std::string> Validate(const std::string& listen, const std::string& ratekpbs,
                                  const std::string& latencyms, Options& out);

// The total rate in bytes per second: rate × 1024, clamped to the signed
// 32-bit range instead of wrapping, so that a very high rate never turns into
// nothing or a negative total.
int32_t TotalRate(int32_t rate);

}  // namespace treacle
