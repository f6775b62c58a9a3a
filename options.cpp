/*
 * Turns the three flag texts into checked options: ParseDecimal reads each number, Validate
 * gathers every failure message and fills `out` only when there are none, and TotalRate turns the
 * rate into bytes per second.
 */
#include "options.h"

#include <algorithm>
#include <limits>

namespace treacle {

std::optional<int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound lies outside the int32 range on both sides, so it only keeps the int64 from
    // overflowing on long inputs; the range check below decides, letting "-2147483648" through and
    // refusing "2147483648".
    if (value > int64_t{1} << 32) return std::nullopt;  // far out of range already
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::vector<std::string> Validate(const std::string& listen, const std::string& ratekpbs,
                                  const std::string& latencyms, Options& out) {
  std::vector<std::string> verrs;
  if (listen.empty()) verrs.push_back("listen is a required flag");
  if (ratekpbs.empty()) verrs.push_back("rate is a required flag");
  if (latencyms.empty()) verrs.push_back("latency is a required flag");
  // An empty text also fails to parse, so an empty rate brings both the required and the numeric
  // message.
  auto rate = ParseDecimal(ratekpbs);
  if (!rate) verrs.push_back("ratekbps needs to be numeric only");
  auto latency = ParseDecimal(latencyms);
  if (!latency) verrs.push_back("latency needs to be numeric only");
  if (verrs.empty()) out = Options{listen, *rate, *latency};
  return verrs;
}

int32_t TotalRate(int32_t rate) {
  // For example 3000000 × 1024 = 3072000000 exceeds 2147483647 and comes back as 2147483647.
  int64_t total = int64_t{rate} * 1024;
  return static_cast<int32_t>(std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace treacle
