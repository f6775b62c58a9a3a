/*
 * Text forms of integers and byte spans, and the placeholder filler behind Format.
 */
#include "platform/format.h"

namespace treacle {

std::string Text(long long v) { return std::to_string(v); }
std::string Text(unsigned long long v) { return std::to_string(v); }

std::string Text(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string FormatTexts(std::string_view fmt, std::span<const std::string> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' at the very end is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      out += args[next++];
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace treacle
