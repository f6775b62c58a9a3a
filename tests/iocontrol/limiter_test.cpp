/*
 * Checks the rate limiter on a StepClock, so every wait is exact and costs no real time. A rate in
 * bytes per second becomes a per-batch allowance, maxPerBatch; Did adds to the count of the
 * current batch, and CanDo reports what is left of the allowance. Limit waits until one batch
 * length after the batch began, then starts a new batch with the count at zero. SetRate changes
 * only the allowance, and only Limit resets the count.
 */
#include "iocontrol/limiter.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "tests/iocontrol/fakes.h"

namespace treacle::iocontrol {
namespace {

using testing::StepClock;

constexpr Duration kBatch = 10 * Millisecond;

struct AllowanceCase {
  const char* name;
  int32_t perSec;
  Duration maxBurst;
  int64_t want;
  // Expected batch length once the given one is brought into the range 1 ns to 1 s.
  Duration resolution;  // the batch length the limiter keeps
};

class AllowanceTest : public ::testing::TestWithParam<AllowanceCase> {};

TEST_P(AllowanceTest, AtConstructionAndBySetRate) {
  const auto& c = GetParam();
  rateLimiter made(c.perSec, c.maxBurst, std::make_shared<StepClock>());
  // The expected allowances equal perSec divided by the whole number of batches in one second,
  // truncated toward zero: 999 / 100 gives 9, and -100 / 100 gives -1.
  EXPECT_EQ(made.maxPerBatch.load(), c.want);
  EXPECT_EQ(made.resolution, c.resolution);
  EXPECT_EQ(made.limitPerSec, c.perSec);

  // A limiter built at rate 0 must reach through SetRate the same allowance as one built at the
  // rate.
  rateLimiter set(0, c.maxBurst, std::make_shared<StepClock>());
  EXPECT_EQ(set.maxPerBatch.load(), 0);
  set.SetRate(c.perSec);
  EXPECT_EQ(set.maxPerBatch.load(), c.want);
  EXPECT_EQ(set.limitPerSec, 0) << "SetRate leaves the construction rate alone";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AllowanceTest,
    ::testing::Values(
        AllowanceCase{"OneKiBPerBatch", 102400, kBatch, 1024, kBatch},
        AllowanceCase{"RemainderLost", 999, kBatch, 9, kBatch},
        AllowanceCase{"BelowOneBatch", 99, kBatch, 0, kBatch},
        AllowanceCase{"Zero", 0, kBatch, 0, kBatch},
        AllowanceCase{"NegativeTruncatesTowardZero", -100, kBatch, -1, kBatch},
        AllowanceCase{"NegativeBelowOneBatch", -99, kBatch, 0, kBatch},
        AllowanceCase{"Largest", INT32_MAX, kBatch, 21474836, kBatch},
        AllowanceCase{"Smallest", INT32_MIN, kBatch, -21474836, kBatch},
        AllowanceCase{"OneSecondBatch", 700, Second, 700, Second},
        // 1 s / 3 ms is 333 batches, truncated, so the allowance rounds up.
        AllowanceCase{"BatchesPerSecondTruncated", 1000000, 3 * Millisecond, 3003, 3 * Millisecond},
        AllowanceCase{"OneNanosecondBatch", 2000000000, 1, 2, 1},
        // Lengths outside 1 ns .. 1 s are brought into that range instead of
        // dividing by zero.
        AllowanceCase{"LongerThanOneSecond", 700, 2 * Second, 700, Second},
        AllowanceCase{"ZeroLength", 2000000000, 0, 2, 1},
        AllowanceCase{"NegativeLength", INT32_MIN, -Second, -2, 1}),
    [](const auto& i) { return i.param.name; });

TEST(NewRateLimiter, StartsOnARealClockWithAnEmptyBatch) {
  rateLimiter l = newRateLimiter(102400, kBatch);
  ASSERT_NE(l.time, nullptr);
  // The factory's time source must be the real clock type, not a fake.
  EXPECT_NE(dynamic_cast<clock::clock*>(l.time.get()), nullptr);
  EXPECT_EQ(l.limitPerSec, 102400);
  EXPECT_EQ(l.resolution, kBatch);
  EXPECT_EQ(l.batchDone, 0);
  // No batch has begun yet; FirstLimitNeverWaits shows that the first Limit then costs no wait.
  EXPECT_TRUE(l.lastBatch.IsZero());
  EXPECT_EQ(l.maxPerBatch.load(), 1024);
}

struct CanDoCase {
  const char* name;
  int32_t perSec;  // with 10 ms batches
  int64_t batchDone;
  int32_t want;
};

class CanDoTest : public ::testing::TestWithParam<CanDoCase> {};

TEST_P(CanDoTest, WhatIsLeftNeverNegative) {
  const auto& c = GetParam();
  rateLimiter l(c.perSec, kBatch, std::make_shared<StepClock>());
  l.batchDone = c.batchDone;
  // CanDo is the allowance minus batchDone, floored at zero: PartUsed gives 1024 - 1000 = 24;
  // NarrowedToLow32Bits gives 5 + 2^32, whose low 32 bits are 5; NarrowedToNegative gives 2^31,
  // negative as a 32-bit value, so 0.
  EXPECT_EQ(l.CanDo(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CanDoTest,
    ::testing::Values(CanDoCase{"Fresh", 102400, 0, 1024}, CanDoCase{"PartUsed", 102400, 1000, 24},
                      CanDoCase{"UsedUp", 102400, 1024, 0}, CanDoCase{"Overdrawn", 102400, 2000, 0},
                      CanDoCase{"ZeroAllowance", 0, 0, 0}, CanDoCase{"NegativeAllowance", -100, 0, 0},
                      // The difference is narrowed to its low 32 bits.
                      CanDoCase{"NarrowedToLow32Bits", 500, -(int64_t{1} << 32), 5},
                      CanDoCase{"NarrowedToNegative", 0, -(int64_t{1} << 31), 0}),
    [](const auto& i) { return i.param.name; });

TEST(RateLimiter, DidCountsWithSign) {
  rateLimiter l(102400, kBatch, std::make_shared<StepClock>());
  l.Did(1000);
  l.Did(-10);
  // A negative Did lowers the count, leaving 1024 - 990 = 34.
  EXPECT_EQ(l.batchDone, 990);
  EXPECT_EQ(l.CanDo(), 34);
}

TEST(RateLimiter, FirstLimitNeverWaits) {
  auto clk = std::make_shared<StepClock>();
  rateLimiter l(102400, kBatch, clk);
  l.Did(1024);
  // The 1024 counted is dropped: this Limit moves no time, yet still calls Sleep once and starts
  // the batch at the current time.
  l.Limit();
  EXPECT_EQ(clk->Elapsed(), 0);
  EXPECT_EQ(clk->nows, 2) << "two readings of the clock per batch wait";
  EXPECT_EQ(clk->sleeps, 1);
  EXPECT_TRUE(l.lastBatch.Equal(clk->Start()));
  EXPECT_EQ(l.batchDone, 0);
  EXPECT_EQ(l.CanDo(), 1024);
}

struct LimitCase {
  const char* name;
  Duration idle;      // time that passes after the first batch began
  Duration wantWait;  // how long the second Limit sleeps
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, NextBatchBeginsOneBatchLengthLaterOrAtOnce) {
  const auto& c = GetParam();
  auto clk = std::make_shared<StepClock>();
  rateLimiter l(102400, kBatch, clk);
  l.Limit();
  clk->Advance(c.idle);
  l.Did(7);
  l.Limit();
  // The second Limit sleeps the batch length minus the idle time, or not at all when that is not
  // positive: 4 ms idle means a 6 ms sleep, 25 ms idle means none.
  EXPECT_EQ(clk->Elapsed(), c.idle + c.wantWait);
  // The new batch begins when the wait ends: a late Limit is not made up.
  EXPECT_TRUE(l.lastBatch.Equal(clk->Start().Add(c.idle + c.wantWait)));
  EXPECT_EQ(l.batchDone, 0);
  // With no idle time, the third Limit waits a whole batch length.
  l.Limit();
  EXPECT_EQ(clk->Elapsed(), c.idle + c.wantWait + kBatch);
}

INSTANTIATE_TEST_SUITE_P(Waits, LimitTest,
                         ::testing::Values(LimitCase{"AtOnce", 0, kBatch}, LimitCase{"PartWay", 4 * Millisecond, 6 * Millisecond},
                                           LimitCase{"Exactly", kBatch, 0}, LimitCase{"Late", 25 * Millisecond, 0}),
                         [](const auto& i) { return i.param.name; });

TEST(RateLimiter, TimeAloneDoesNotRefill) {
  auto clk = std::make_shared<StepClock>();
  rateLimiter l(102400, kBatch, clk);
  l.Limit();
  l.Did(1000);
  clk->Advance(Second);
  // Only Limit resets the count, so a second of idle time still leaves 1024 - 1000 = 24.
  EXPECT_EQ(l.CanDo(), 24);
}

TEST(RateLimiter, SetRateAppliesToTheCurrentBatch) {
  rateLimiter l(102400, kBatch, std::make_shared<StepClock>());
  l.Did(1000);
  l.SetRate(204800);
  EXPECT_EQ(l.CanDo(), 1048) << "a raised allowance lets more through in the same batch";
  l.SetRate(51200);
  EXPECT_EQ(l.CanDo(), 0) << "one lowered below the count lets nothing more through";
  // SetRate touches neither the count nor lastBatch.
  EXPECT_EQ(l.batchDone, 1000);
  EXPECT_TRUE(l.lastBatch.IsZero());
}

}  // namespace
}  // namespace treacle::iocontrol
