#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace treacle {

// A signed 64-bit count of nanoseconds.
using Duration = int64_t;
inline constexpr Duration Nanosecond = 1;
inline constexpr Duration Microsecond = 1000 * Nanosecond;
inline constexpr Duration Millisecond = 1000 * Microsecond;
inline constexpr Duration Second = 1000 * Millisecond;
inline constexpr Duration kMinDuration = std::numeric_limits<int64_t>::min();
inline constexpr Duration kMaxDuration = std::numeric_limits<int64_t>::max();

// A point in time: a wall-clock reading together with an optional monotonic
// one. The zero Time is the first instant of year 1 and has no monotonic
// reading. Differences use the monotonic readings when both carry one and the
// wall-clock readings otherwise, and saturate instead of wrapping.
class Time {
 public:
  constexpr Time() = default;

  // A wall-clock time with no monotonic reading, from Unix seconds and nanoseconds.
  static Time Unix(int64_t sec, int64_t nsec);

  bool IsZero() const { return wall_sec_ == 0 && wall_nsec_ == 0 && !has_mono_; }
  bool HasMonotonic() const { return has_mono_; }

  // Moves both readings by d.
  Time Add(Duration d) const;
  // this - u, saturating at the Duration limits.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return Sub(u) < 0; }
  bool After(const Time& u) const { return Sub(u) > 0; }
  bool Equal(const Time& u) const { return Sub(u) == 0; }

  // Seconds since the Unix epoch of the wall-clock reading.
  int64_t UnixSeconds() const;
  int64_t Nanoseconds() const { return wall_nsec_; }

  // Readable form for test failures: "2026-12-14 18:49:07.123456789 UTC m=+1.5".
  std::string String() const;

 private:
  friend Time Now();
  // Wall-clock reading: seconds since the zero Time plus nanoseconds in [0, 1e9).
  int64_t wall_sec_ = 0;
  int64_t wall_nsec_ = 0;
  // Monotonic reading in nanoseconds, meaningful only when has_mono_.
  int64_t mono_ = 0;
  bool has_mono_ = false;
};

// The current time with both readings. Takes no lock and allocates nothing.
Time Now();

// Now() - t, saturating.
inline Duration Since(const Time& t) { return Now().Sub(t); }

// Blocks the calling thread for d; returns at once for a zero or negative d.
void Sleep(Duration d);

// The local date and time of the wall-clock reading, for log lines.
struct LocalDateTime {
  int year, month, day, hour, minute, second;
};
LocalDateTime Local(const Time& t);

}  // namespace treacle
