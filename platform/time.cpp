/*
 * Builds, moves and compares Time values. Unix and Now store the wall reading as seconds counted
 * from year 1, plus nanoseconds kept in [0, Second). Only Now adds a monotonic reading. Sub
 * prefers the monotonic readings and works in 128 bits before saturating. String, Local and Sleep
 * turn readings into text, calendar fields or a wait.
 */
#include "platform/time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace treacle {
namespace {

// Seconds from the first instant of year 1 to the Unix epoch.
constexpr int64_t kUnixToZero = 62135596800LL;

// Clamps a 128-bit nanosecond difference to the Duration range, so Sub never wraps.
Duration SaturatingFromSeconds(__int128 ns) {
  if (ns > kMaxDuration) return kMaxDuration;
  if (ns < kMinDuration) return kMinDuration;
  return static_cast<Duration>(ns);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Normalises nsec into [0, Second), since % keeps the sign of nsec. For example, Unix(5, -1)
  // gives sec 5 and nsec -1 here, then the borrow makes them 4 and 999999999.
  sec += nsec / Second;
  nsec %= Second;
  if (nsec < 0) {
    nsec += Second;
    --sec;
  }
  t.wall_sec_ = sec + kUnixToZero;
  t.wall_nsec_ = nsec;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  // Division truncates toward zero, so dnsec carries d's sign. Added to a wall_nsec_ in [0,
  // Second), it lands in (-Second, 2*Second), which one carry or one borrow brings back into
  // range.
  int64_t dsec = d / Second;
  int64_t dnsec = d % Second;
  t.wall_sec_ += dsec;
  t.wall_nsec_ += dnsec;
  if (t.wall_nsec_ >= Second) {
    t.wall_nsec_ -= Second;
    ++t.wall_sec_;
  } else if (t.wall_nsec_ < 0) {
    t.wall_nsec_ += Second;
    --t.wall_sec_;
  }
  if (t.has_mono_) {
    // A monotonic reading that would overflow is dropped, as the wall reading
    // still tells the time.
    if (__builtin_add_overflow(t.mono_, d, &t.mono_)) {
      t.has_mono_ = false;
      t.mono_ = 0;
    }
  }
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) {
    return SaturatingFromSeconds(static_cast<__int128>(mono_) - u.mono_);
  }
  // The seconds difference times Second can exceed int64, so it is formed in 128 bits.
  __int128 ns = (static_cast<__int128>(wall_sec_) - u.wall_sec_) * Second + (wall_nsec_ - u.wall_nsec_);
  return SaturatingFromSeconds(ns);
}

int64_t Time::UnixSeconds() const { return wall_sec_ - kUnixToZero; }

std::string Time::String() const {
  time_t secs = static_cast<time_t>(UnixSeconds());
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09lld UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(wall_nsec_));
  std::string s = buf;
  if (has_mono_) s += " m=" + std::to_string(mono_);
  return s;
}

Time Now() {
  struct timespec wall, mono;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Time t;
  t.wall_sec_ = wall.tv_sec + kUnixToZero;
  t.wall_nsec_ = wall.tv_nsec;
  t.mono_ = static_cast<int64_t>(mono.tv_sec) * Second + mono.tv_nsec;
  t.has_mono_ = true;
  return t;
}

void Sleep(Duration d) {
  if (d <= 0) return;
  // An absolute deadline on the monotonic clock, so that a signal that
  // interrupts the sleep does not stretch it.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Summed in 128 bits so that a d near kMaxDuration cannot overflow before being split back into
  // seconds and nanoseconds.
  __int128 end = static_cast<__int128>(deadline.tv_sec) * Second + deadline.tv_nsec + d;
  deadline.tv_sec = static_cast<time_t>(end / Second);
  deadline.tv_nsec = static_cast<long>(end % Second);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

LocalDateTime Local(const Time& t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm;
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace treacle
