#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace treacle {

// The plain text form of a value, as "%v", "%s" and "%d" show it.
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(const char* s) { return std::string(s); }
inline std::string Text(const Error& e) { return std::string(e.message()); }
std::string Text(long long v);
std::string Text(unsigned long long v);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
std::string Text(I v) {
  if constexpr (std::is_signed_v<I>) return Text(static_cast<long long>(v));
  else return Text(static_cast<unsigned long long>(v));
}
// A byte sequence shows as its decimal values inside brackets: "[5 1]".
std::string Text(std::span<const uint8_t> bytes);
inline std::string Text(const std::vector<uint8_t>& bytes) { return Text(std::span<const uint8_t>(bytes)); }
// Records with their own text form.
template <class T>
  requires requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; }
std::string Text(const T& v) { return v.String(); }
template <class T>
  requires requires(const T& t) { { t->String() } -> std::convertible_to<std::string>; }
std::string Text(const T& v) { return v ? v->String() : std::string("<nil>"); }

// Fills each "%v", "%s" or "%d" of `fmt` with the next argument's text form.
// "%%" writes one "%". A placeholder without an argument shows "%!v(MISSING)".
std::string FormatTexts(std::string_view fmt, std::span<const std::string> args);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatTexts(fmt, {});
  } else {
    const std::string texts[] = {Text(args)...};
    return FormatTexts(fmt, texts);
  }
}

// A new error whose text is `fmt` filled with the arguments; wrapping an inner
// error embeds its text.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Error::New(Format(fmt, args...));
}

// Errorf for the failure of a system call: the error also carries `code`, the
// call's errno, for callers whose decision depends on which failure it was.
template <class... A>
Error ErrnoErrorf(int code, std::string_view fmt, const A&... args) {
  return Error::New(Format(fmt, args...), code);
}

}  // namespace treacle
