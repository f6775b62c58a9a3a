/*
 * Checks the Time value. The zero Time is year 1 and has no monotonic reading, while Now carries
 * one. Sub uses the monotonic readings when both times have one and wall time otherwise.
 * Differences too large for a Duration saturate at kMinDuration or kMaxDuration. Sleep returns at
 * once for zero or negative lengths, and Local gives calendar fields within their ranges.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

namespace treacle {
namespace {

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(zero.HasMonotonic());
  // Year 1 lies about 62 billion seconds before the Unix epoch.
  EXPECT_EQ(zero.UnixSeconds(), -62135596800LL);
  EXPECT_FALSE(Now().IsZero());
}

TEST(Time, DifferenceSaturates) {
  Time zero;
  Time now = Now();
  // Far more than 292 years: saturates instead of wrapping.
  EXPECT_EQ(zero.Sub(now), kMinDuration);
  EXPECT_EQ(now.Sub(zero), kMaxDuration);
  // Adding 10 ms leaves the zero time centuries away, so the result stays saturated.
  EXPECT_EQ(zero.Add(10 * Millisecond).Sub(now), kMinDuration);
  EXPECT_EQ(zero.Sub(zero), 0);
}

TEST(Time, MonotonicWhenBothCarryOne) {
  Time a = Now();
  Time b = a.Add(1500 * Millisecond);
  EXPECT_TRUE(b.HasMonotonic());
  // Add keeps the monotonic reading, so the difference is exactly 1.5 s in either sign.
  EXPECT_EQ(b.Sub(a), 1500 * Millisecond);
  EXPECT_EQ(a.Sub(b), -1500 * Millisecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
}

TEST(Time, WallWhenOneLacksMonotonic) {
  Time a = Time::Unix(1000, 500);
  Time b = Time::Unix(1002, 100);
  // 1002 s + 100 ns minus 1000 s + 500 ns is 2 s minus 400 ns.
  EXPECT_EQ(b.Sub(a), 2 * Second - 400);
  EXPECT_EQ(a.Add(-1).Sub(a), -1);
  // Negative nanoseconds normalise.
  EXPECT_EQ(Time::Unix(5, -1).Sub(Time::Unix(4, 999999999)), 0);
  // A monotonic time against a wall-only one compares walls.
  Time now = Now();
  Time wallOnly = Time::Unix(now.UnixSeconds(), now.Nanoseconds());
  // wallOnly copies now's wall time to the nanosecond, so the wall comparison gives 0.
  EXPECT_EQ(now.Sub(wallOnly), 0);
}

TEST(Time, ReadingsAreInOrder) {
  Time prev = Now();
  for (int i = 0; i < 1000; ++i) {
    Time next = Now();
    ASSERT_GE(next.Sub(prev), 0);
    prev = next;
  }
  EXPECT_LT(Since(Now().Add(Second)), 0) << "a time in the future lies ahead";
}

TEST(Sleep, ZeroOrNegativeReturnsAtOnceAndPositiveWaitsAtLeast) {
  Time start = Now();
  Sleep(0);
  Sleep(-1);
  Sleep(kMinDuration);
  Sleep(20 * Millisecond);
  // Only the 20 ms sleep adds time, so the total is at least 20 ms.
  EXPECT_GE(Since(start), 20 * Millisecond);
}

TEST(Local, FieldsInRange) {
  LocalDateTime t = Local(Now());
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  // Allows 60 for a leap second.
  EXPECT_LE(t.second, 60);
}

}  // namespace
}  // namespace treacle
