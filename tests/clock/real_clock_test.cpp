/*
 * Tests the real clock against wall time. Timers, AfterFunc and tickers post through queues, or
 * run on their own threads. Real Timer and Ticker records hold a timer or ticker handle and leave
 * every mock field empty. Timing checks use only lower bounds, because a loaded machine can only
 * delay a firing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "clock/clock.h"
#include "platform/queue.h"

namespace treacle::clock {
namespace {

constexpr Duration ms = Millisecond;

TEST(RealClock, NewMakesARealClock) {
  std::unique_ptr<Clock> c = New();
  EXPECT_NE(dynamic_cast<clock*>(c.get()), nullptr);
}

// The test passes simply by returning; a call that blocked on any of these values would hang it.
TEST(RealClock, SleepReturnsForZeroAndNegative) {
  clock c;
  c.Sleep(0);
  c.Sleep(-1);
  c.Sleep(kMinDuration);
}

TEST(RealClock, SleepWaitsAtLeastTheDuration) {
  clock c;
  const Time start = c.Now();
  c.Sleep(5 * ms);
  EXPECT_GE(c.Since(start), 5 * ms);
}

TEST(RealClock, NowCarriesBothReadingsInOrder) {
  clock c;
  const Time a = c.Now();
  const Time b = c.Now();
  EXPECT_TRUE(a.HasMonotonic());
  EXPECT_TRUE(b.HasMonotonic());
  EXPECT_GE(b.Sub(a), 0);
}

TEST(RealClock, SinceAFutureTimeIsNegative) {
  clock c;
  EXPECT_LT(c.Since(c.Now().Add(Second)), 0);
}

// The zero Time lies so far back that the difference is clamped to kMaxDuration.
TEST(RealClock, SinceTheZeroTimeSaturates) {
  clock c;
  EXPECT_EQ(c.Since(Time{}), kMaxDuration);
}

// The real clock refuses non-positive periods with null, whereas the mock fires such a ticker once
// per move.
TEST(RealClock, TickRefusesZeroAndNegativePeriods) {
  clock c;
  EXPECT_EQ(c.Tick(0), nullptr);
  EXPECT_EQ(c.Tick(-ms), nullptr);
  EXPECT_EQ(c.Ticker(0), nullptr);
  EXPECT_EQ(c.Ticker(-ms), nullptr);
}

// The posted time is the moment of firing, at least 10 ms after the start. Stop returns false once
// the timer has fired.
TEST(RealClock, TimerPostsOnceAfterItsDuration) {
  clock c;
  const Time start = c.Now();
  std::shared_ptr<Timer> t = c.Timer(10 * ms);
  ASSERT_NE(t->C, nullptr);
  EXPECT_NE(t->timer, nullptr);
  EXPECT_EQ(t->c, nullptr);
  EXPECT_EQ(t->mock, nullptr);
  EXPECT_FALSE(t->fn);
  EXPECT_TRUE(t->next.IsZero());
  EXPECT_FALSE(t->stopped);
  const Time fired = t->C->Take();
  EXPECT_GE(fired.Sub(start), 10 * ms);
  EXPECT_FALSE(t->Stop()) << "it has fired already";
}

// For a negative duration, the expected lower bound is clamped to 0: After fires at once.
TEST(RealClock, AfterPostsForAnyDuration) {
  clock c;
  for (Duration d : {-ms, Duration{0}, 2 * ms}) {
    const Time start = c.Now();
    const Time fired = c.After(d)->Take();
    EXPECT_GE(fired.Sub(start), d < 0 ? 0 : d);
  }
}

// The queue has room for two, so a second run would show in the Size check after the extra 20 ms
// wait.
TEST(RealClock, AfterFuncRunsOnceOnAThreadOfItsOwn) {
  clock c;
  BoundedQueue<std::thread::id> ran(2);
  const Time start = c.Now();
  std::shared_ptr<Timer> t = c.AfterFunc(5 * ms, [&] { ran.Post(std::this_thread::get_id()); });
  EXPECT_EQ(t->C, nullptr);
  EXPECT_NE(t->timer, nullptr);
  EXPECT_FALSE(t->fn) << "the machinery holds the function";
  EXPECT_NE(ran.Take(), std::this_thread::get_id());
  EXPECT_GE(c.Since(start), 5 * ms);
  c.Sleep(20 * ms);
  EXPECT_EQ(ran.Size(), 0u);
}

TEST(RealClock, StoppedTimerNeverFires) {
  clock c;
  std::atomic<int> runs{0};
  std::shared_ptr<Timer> t = c.AfterFunc(5 * ms, [&] { runs.fetch_add(1); });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  c.Sleep(20 * ms);
  EXPECT_EQ(runs.load(), 0);
}

// Reset reports whether the timer was still pending, and it re-arms the timer either way, as each
// Take shows.
TEST(RealClock, ResetArmsAgain) {
  clock c;
  std::shared_ptr<Timer> t = c.Timer(Second);
  EXPECT_TRUE(t->Reset(ms)) << "it was pending";
  (void)t->C->Take();
  EXPECT_FALSE(t->Reset(ms)) << "it had fired";
  (void)t->C->Take();
}

// A real ticker leaves d and next unset. After 30 ms of 2 ms periods, Size 1 shows the queue keeps
// one tick, and the second Take waits for a later one.
TEST(RealClock, TickerDropsTicksThatFindTheQueueFull) {
  clock c;
  std::shared_ptr<Ticker> t = c.Ticker(2 * ms);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->C, nullptr);
  EXPECT_NE(t->ticker, nullptr);
  EXPECT_EQ(t->c, nullptr);
  EXPECT_EQ(t->mock, nullptr);
  EXPECT_EQ(t->d, 0);
  EXPECT_TRUE(t->next.IsZero());
  c.Sleep(30 * ms);
  // Many periods have passed, but the queue has room for one tick only.
  EXPECT_EQ(t->C->Size(), 1u);
  const Time first = t->C->Take();
  const Time second = t->C->Take();
  EXPECT_TRUE(second.After(first));
  t->Stop();
}

TEST(RealClock, TickerPastTheEndOfTheClockNeverTicks) {
  clock c;
  // Neither period fits after now on the clock, so no tick may come.
  for (Duration d : {kMaxDuration, kMaxDuration - Second}) {
    std::shared_ptr<Ticker> t = c.Ticker(d);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->C, nullptr);
    c.Sleep(200 * ms);
    EXPECT_EQ(t->C->Size(), 0u) << d;
    // Stopping twice must be harmless.
    t->Stop();
    t->Stop();
  }
}

// Tick hands back the queue alone; successive takes give strictly later times.
TEST(RealClock, TickDelivers) {
  clock c;
  std::shared_ptr<TimeQueue> q = c.Tick(ms);
  ASSERT_NE(q, nullptr);
  const Time a = q->Take();
  const Time b = q->Take();
  EXPECT_TRUE(b.After(a));
}

}  // namespace
}  // namespace treacle::clock
