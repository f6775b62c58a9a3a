/*
 * Tests the mock clock. Timer, After, AfterFunc, Ticker and Tick each add an entry to the mock's
 * timers list, which is guarded by mu and kept in the order of creation. The list is sorted by
 * Next only when an entry fires or is removed. Entries fire only when Add or Set moves the clock's
 * time. The helpers read that list under the lock and report offsets from kStart, so expectations
 * are written in milliseconds. Single entries are also fired directly through the Tick of
 * internalTimer or internalTicker, which tests them apart from the clock.
 */
#include "clock/mock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace treacle::clock {
namespace {

constexpr Duration ms = Millisecond;

// Every expectation is measured as an offset from kStart, so only differences from it matter.
const Time kStart = Time::Unix(1'700'000'000, 0);

// The count is read under mu because a sleeper thread may be adding its entry at the same moment.
int pending(Mock& m) {
  std::lock_guard lock(m.mu);
  return m.timers.Len();
}

// The Next of every entry, in list order, as offsets from kStart.
std::vector<Duration> nexts(Mock& m) {
  std::lock_guard lock(m.mu);
  std::vector<Duration> out;
  // Next minus kStart gives the offset, so an entry made by Timer(30 ms) reads as 30 ms.
  for (const auto& e : m.timers.entries) out.push_back(e->Next().Sub(kStart));
  return out;
}

// Waits (in real time, without a bound) until the clock has `n` entries:
// another thread has entered its timer.
void awaitPending(Mock& m, int n) {
  while (pending(m) != n) ::treacle::Sleep(ms / 4);
}

// A default-built Mock starts at Unix second 0 with no monotonic reading.
TEST(Mock, StartsAtTheGivenTime) {
  Mock m(kStart);
  EXPECT_TRUE(m.Now().Equal(kStart));
  EXPECT_EQ(pending(m), 0);
  Mock epoch;
  EXPECT_EQ(epoch.Now().UnixSeconds(), 0);
  EXPECT_FALSE(epoch.Now().HasMonotonic());
  EXPECT_TRUE(NewMock(kStart)->Now().Equal(kStart));
}

// Entries are recorded even when they are already due or past due, and each keeps its Next exactly
// as given. The list stays in the order of creation, and the time does not move.
TEST(Mock, MakingEntriesLeavesTheTimeAlone) {
  Mock m(kStart);
  (void)m.Timer(ms);
  (void)m.After(-ms);
  (void)m.AfterFunc(0, [] {});
  (void)m.Ticker(ms);
  (void)m.Tick(0);
  EXPECT_TRUE(m.Now().Equal(kStart));
  EXPECT_EQ(m.Since(kStart), 0);
  // Since subtracts its argument from the mock's time: kStart minus (kStart − 5 ms) gives 5 ms.
  EXPECT_EQ(m.Since(kStart.Add(-5 * ms)), 5 * ms);
  EXPECT_EQ(pending(m), 5);
  EXPECT_EQ(nexts(m), (std::vector<Duration>{ms, -ms, 0, ms, 0}));
}

// A mock Timer exposes its inner queue as C, has no real timer, and is due at start + 30 ms.
TEST(Mock, TimerFields) {
  Mock m(kStart);
  std::shared_ptr<Timer> t = m.Timer(30 * ms);
  ASSERT_NE(t->C, nullptr);
  EXPECT_EQ(t->c, t->C);
  EXPECT_EQ(t->timer, nullptr);
  EXPECT_TRUE(t->next.Equal(kStart.Add(30 * ms)));
  EXPECT_EQ(t->mock, &m);
  EXPECT_FALSE(t->fn);
  EXPECT_FALSE(t->stopped);
  EXPECT_EQ(dynamic_cast<internalTimer*>(t.get())->Next().Sub(kStart), 30 * ms);
}

// An AfterFunc entry has no public C, but it still owns an inner queue c and holds the function.
TEST(Mock, AfterFuncFields) {
  Mock m(kStart);
  std::shared_ptr<Timer> t = m.AfterFunc(-ms, [] {});
  EXPECT_EQ(t->C, nullptr);
  ASSERT_NE(t->c, nullptr);
  EXPECT_EQ(t->timer, nullptr);
  EXPECT_TRUE(t->next.Equal(kStart.Add(-ms)));
  EXPECT_EQ(t->mock, &m);
  EXPECT_TRUE(t->fn);
  EXPECT_FALSE(t->stopped);
}

TEST(Mock, TickerFields) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(7 * ms);
  ASSERT_NE(t->C, nullptr);
  EXPECT_EQ(t->c, t->C);
  EXPECT_EQ(t->ticker, nullptr);
  EXPECT_TRUE(t->next.Equal(kStart.Add(7 * ms)));
  EXPECT_EQ(t->mock, &m);
  EXPECT_EQ(t->d, 7 * ms);
}

// Fired late at 25 ms, the ticker's next tick is set to 25 + 10 = 35 ms, not 20 ms: the interval
// counts from the firing.
TEST(Mock, TickerCountsFromTheTimeOfFiring) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(10 * ms);
  auto* entry = dynamic_cast<internalTicker*>(t.get());
  ASSERT_NE(entry, nullptr);
  entry->Tick(kStart.Add(25 * ms));  // later than its next, 10 ms
  EXPECT_EQ(entry->Next().Sub(kStart), 35 * ms);
  EXPECT_EQ(pending(m), 1) << "a ticker stays in the list";
}

// The queue holds one time only, so the 20 ms tick is dropped while the 10 ms one waits. Once that
// one is taken, the 30 ms tick fits.
TEST(Mock, TickerKeepsTheFirstTickUntilTaken) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(10 * ms);
  auto* entry = dynamic_cast<internalTicker*>(t.get());
  entry->Tick(kStart.Add(10 * ms));
  entry->Tick(kStart.Add(20 * ms));
  EXPECT_EQ(t->C->Size(), 1u);
  EXPECT_EQ(t->C->Take().Sub(kStart), 10 * ms);
  entry->Tick(kStart.Add(30 * ms));
  EXPECT_EQ(t->C->Take().Sub(kStart), 30 * ms);
}

// The function runs synchronously inside Tick on the calling thread. Nothing is posted to c, and
// the entry leaves the list and is marked stopped.
TEST(Mock, AfterFuncFiresOnTheFiringThreadAndPostsNothing) {
  Mock m(kStart);
  int runs = 0;
  std::thread::id where;
  std::shared_ptr<Timer> t = m.AfterFunc(5 * ms, [&] {
    ++runs;
    where = std::this_thread::get_id();
  });
  dynamic_cast<internalTimer*>(t.get())->Tick(kStart.Add(5 * ms));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(t->C, nullptr);
  EXPECT_EQ(t->c->Size(), 0u);
  EXPECT_TRUE(t->stopped);
  EXPECT_EQ(pending(m), 0);
}

// With no function to run, the firing posts its time into the inner queue instead.
TEST(Mock, AfterFuncWithAnEmptyFunctionPostsIntoItsOwnQueue) {
  Mock m(kStart);
  std::shared_ptr<Timer> t = m.AfterFunc(5 * ms, nullptr);
  dynamic_cast<internalTimer*>(t.get())->Tick(kStart.Add(5 * ms));
  EXPECT_EQ(t->C, nullptr);
  EXPECT_EQ(t->c->Size(), 1u);
  EXPECT_TRUE(t->stopped);
}

// Entries are appended as 30, 20, 10, 5 ms. Firing the 20 ms timer removes it and leaves the rest
// sorted as 5, 10, 30.
TEST(Mock, FiringATimerTakesItOutAndSortsTheRest) {
  Mock m(kStart);
  (void)m.Timer(30 * ms);
  std::shared_ptr<Timer> fired = m.Timer(20 * ms);
  (void)m.Ticker(10 * ms);
  (void)m.Timer(5 * ms);
  EXPECT_EQ(nexts(m), (std::vector<Duration>{30 * ms, 20 * ms, 10 * ms, 5 * ms})) << "appended, not sorted";
  dynamic_cast<internalTimer*>(fired.get())->Tick(kStart.Add(20 * ms));
  EXPECT_TRUE(fired->stopped);
  EXPECT_EQ(fired->C->Take().Sub(kStart), 20 * ms);
  EXPECT_EQ(nexts(m), (std::vector<Duration>{5 * ms, 10 * ms, 30 * ms}));
}

// After the sort the list is [b at 1 ms, a at 3 ms]. Pushing a again and removing a takes out one
// copy only, which leaves b and then a.
TEST(Mock, RemoveClockTimerEdgeCases) {
  Mock m(kStart);
  m.removeClockTimer(nullptr);  // empty list: nothing happens
  EXPECT_EQ(pending(m), 0);

  auto a = std::dynamic_pointer_cast<internalTimer>(m.Timer(3 * ms));
  auto b = std::dynamic_pointer_cast<internalTimer>(m.Timer(1 * ms));
  Mock other(kStart);
  auto stranger = std::dynamic_pointer_cast<internalTimer>(other.Timer(2 * ms));
  m.removeClockTimer(stranger.get());  // not in the list: only sorts
  EXPECT_EQ(nexts(m), (std::vector<Duration>{1 * ms, 3 * ms}));

  {
    std::lock_guard lock(m.mu);
    m.timers.entries.push_back(a);  // the same record entered twice
  }
  m.removeClockTimer(a.get());
  EXPECT_EQ(nexts(m), (std::vector<Duration>{1 * ms, 3 * ms}));
  std::lock_guard lock(m.mu);
  EXPECT_EQ(m.timers.entries[0].get(), static_cast<clockTimer*>(b.get()));
  EXPECT_EQ(m.timers.entries[1].get(), static_cast<clockTimer*>(a.get()));
}

// Less compares Next: entry 0 is due at 2 ms and entry 1 at 1 ms, so only Less(1, 0) holds, and no
// entry is less than itself. Swap reverses the order.
TEST(Mock, SortInterface) {
  Mock m(kStart);
  (void)m.Timer(2 * ms);
  (void)m.Ticker(1 * ms);
  std::lock_guard lock(m.mu);
  EXPECT_EQ(m.timers.Len(), 2);
  EXPECT_FALSE(m.timers.Less(0, 1));
  EXPECT_TRUE(m.timers.Less(1, 0));
  EXPECT_FALSE(m.timers.Less(0, 0));
  m.timers.Swap(0, 1);
  EXPECT_TRUE(m.timers.Less(0, 1));
}

class MockSleepTest : public ::testing::TestWithParam<Duration> {};

// The real 5 ms pause gives a wrongly woken sleeper time to set woke before the check. For d > 0,
// moving d − 1 must leave it asleep and one more unit must wake it. For zero and negative d, even
// Add(0) wakes it, yet it still waits for some move.
TEST_P(MockSleepTest, ReturnsOnlyWhenTheTimeMoves) {
  const Duration d = GetParam();
  Mock m(kStart);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    m.Sleep(d);
    woke.store(true);
  });
  // Waits until the sleeper's entry exists, so the Add calls below cannot run before it.
  awaitPending(m, 1);
  ::treacle::Sleep(5 * ms);
  EXPECT_FALSE(woke.load());
  if (d > 0) {
    m.Add(d - 1);
    EXPECT_FALSE(woke.load());
    m.Add(1);
  } else {
    m.Add(0);
  }
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(pending(m), 0);
}

INSTANTIATE_TEST_SUITE_P(Durations, MockSleepTest, ::testing::Values(Duration{0}, -ms, 10 * ms));

// Due entries fire in Next order, and the clock reads each entry's own time while its function
// runs: 10, 20, 30. The 50 ms entry stays until Set passes it, and the time then ends at 60 ms.
TEST(Mock, AddFiresDueEntriesInOrder) {
  Mock m(kStart);
  std::vector<Duration> fired;  // the clock's time as each function ran
  auto note = [&] { fired.push_back(m.Now().Sub(kStart)); };
  (void)m.AfterFunc(30 * ms, note);
  (void)m.AfterFunc(10 * ms, note);
  (void)m.AfterFunc(50 * ms, note);
  (void)m.AfterFunc(20 * ms, note);
  m.Add(30 * ms);
  EXPECT_EQ(fired, (std::vector<Duration>{10 * ms, 20 * ms, 30 * ms}));
  EXPECT_EQ(m.Now().Sub(kStart), 30 * ms);
  EXPECT_EQ(nexts(m), (std::vector<Duration>{50 * ms}));
  m.Set(kStart.Add(60 * ms));
  EXPECT_EQ(fired.back(), 50 * ms);
  EXPECT_EQ(m.Now().Sub(kStart), 60 * ms);
  EXPECT_EQ(pending(m), 0);
}

// Entries made by a running function join the same move. The one made at 10 ms and due at 15 ms is
// at or before 20 ms, so it fires; the one due at 60 ms waits.
TEST(Mock, FunctionsMayMakeTimersThatFireInTheSameMove) {
  Mock m(kStart);
  std::vector<Duration> fired;
  (void)m.AfterFunc(10 * ms, [&] {
    fired.push_back(m.Now().Sub(kStart));
    (void)m.AfterFunc(5 * ms, [&] { fired.push_back(m.Now().Sub(kStart)); });
    (void)m.AfterFunc(50 * ms, [&] { fired.push_back(m.Now().Sub(kStart)); });
  });
  m.Add(20 * ms);
  EXPECT_EQ(fired, (std::vector<Duration>{10 * ms, 15 * ms}));
  EXPECT_EQ(pending(m), 1);
}

// Moving 35 ms fires the ticker at 10, 20 and 30 ms and leaves its next at 40 ms. The 25 ms timer
// fires between those ticks.
TEST(Mock, TickerFiresEveryIntervalOfAMove) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(10 * ms);
  std::shared_ptr<Timer> mid = m.Timer(25 * ms);
  m.Add(35 * ms);
  EXPECT_EQ(t->next.Sub(kStart), 40 * ms);
  // Nobody took: the first tick stays, the later ones were dropped.
  EXPECT_EQ(t->C->Take().Sub(kStart), 10 * ms);
  EXPECT_EQ(t->C->Size(), 0u);
  EXPECT_EQ(mid->C->Take().Sub(kStart), 25 * ms);
}

class NonPositiveTickerTest : public ::testing::TestWithParam<Duration> {};

// A zero or negative interval fires once per Add and posts kStart plus the interval. The ticker
// stays in the list, and the second move posts one tick again.
TEST_P(NonPositiveTickerTest, FiresOncePerMove) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(GetParam());
  m.Add(10 * ms);
  EXPECT_EQ(t->C->Take().Sub(kStart), GetParam());
  m.Add(10 * ms);
  EXPECT_EQ(t->C->Size(), 1u);
  EXPECT_EQ(pending(m), 1);
}

INSTANTIATE_TEST_SUITE_P(Intervals, NonPositiveTickerTest, ::testing::Values(Duration{0}, -ms));

// At time 20 ms, Reset(10 ms) sets the due time to 30 ms and returns false because the timer was
// stopped. Reset(5 ms) returns true and replaces that with 25 ms, which the next 5 ms move fires.
TEST(Mock, StopAndResetOfATimer) {
  Mock m(kStart);
  std::shared_ptr<Timer> t = m.Timer(10 * ms);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(pending(m), 0);
  m.Add(20 * ms);
  EXPECT_EQ(t->C->Size(), 0u);

  EXPECT_FALSE(t->Reset(10 * ms)) << "it was not pending";
  EXPECT_EQ(nexts(m), (std::vector<Duration>{30 * ms}));
  EXPECT_TRUE(t->Reset(5 * ms));
  m.Add(5 * ms);
  EXPECT_EQ(t->C->Take().Sub(kStart), 25 * ms);
  EXPECT_TRUE(t->stopped);

  // Reset after a firing whose time nobody took: the stale time goes, so the
  // next firing finds room for its own.
  EXPECT_FALSE(t->Reset(ms));
  m.Add(ms);
  EXPECT_EQ(t->C->Size(), 1u);
  EXPECT_FALSE(t->Reset(ms));
  EXPECT_EQ(t->C->Size(), 0u);
  m.Add(ms);
  EXPECT_EQ(t->C->Take().Sub(kStart), 27 * ms);
}

// A Reset from inside the function puts the entry back, so the same Add fires it again at 20 and
// 30 ms. The third run does not reset, which leaves the entry stopped and the list empty.
TEST(Mock, ResetFromItsOwnFunctionFiresAgain) {
  Mock m(kStart);
  std::vector<Duration> fired;
  std::shared_ptr<Timer> t;
  t = m.AfterFunc(10 * ms, [&] {
    fired.push_back(m.Now().Sub(kStart));
    if (fired.size() < 3) t->Reset(10 * ms);
  });
  m.Add(100 * ms);
  EXPECT_EQ(fired, (std::vector<Duration>{10 * ms, 20 * ms, 30 * ms}));
  EXPECT_EQ(pending(m), 0);
  EXPECT_TRUE(t->stopped);
}

// A second Stop does nothing. After the first, no tick is posted, however far the time moves.
TEST(Mock, StopOfATicker) {
  Mock m(kStart);
  std::shared_ptr<Ticker> t = m.Ticker(10 * ms);
  t->Stop();
  t->Stop();
  EXPECT_EQ(pending(m), 0);
  m.Add(50 * ms);
  EXPECT_EQ(t->C->Size(), 0u);
}

// The test bears out only that gosched takes at least one real millisecond.
TEST(Mock, Gosched) {
  const Time start = ::treacle::Now();
  gosched();
  EXPECT_GE(::treacle::Since(start), ms);
}

}  // namespace
}  // namespace treacle::clock
