#pragma once

// The manual clock: a Clock whose time stands still until Add or Set moves it,
// and whose timers and tickers fire only when the time is moved past them.
// Nothing in the running program uses it; it stands in for the real clock
// wherever time must move only when told.

#include <memory>
#include <mutex>
#include <vector>

#include "clock/clock.h"

namespace treacle::clock {

// The clock's view of a pending entry (a timer or a ticker).
class clockTimer {
 public:
  virtual ~clockTimer() = default;
  // The entry's next firing time.
  virtual Time Next() = 0;
  // One firing of the entry at `now`. Called by the thread that moves the
  // time, never with the clock's mutex held (a timer's firing takes it).
  virtual void Tick(Time now) = 0;
};

// The clock's pending entries. New entries are appended; the list is sorted
// by next firing time only when an entry is removed.
class clockTimers {
 public:
  int Len() const { return static_cast<int>(entries.size()); }
  // True when the Next of entry i is strictly before the Next of entry j.
  bool Less(int i, int j) const { return entries[i]->Next().Before(entries[j]->Next()); }
  void Swap(int i, int j) { std::swap(entries[i], entries[j]); }
  // Sorts in ascending order of Next, in the order of Less; equal entries end
  // in no defined order.
  void Sort();

  std::vector<std::shared_ptr<clockTimer>> entries;
};

// A timer record seen as a list entry. The caller's handle and the clock's
// entry are the same object.
class internalTimer final : public Timer, public clockTimer, public std::enable_shared_from_this<internalTimer> {
 public:
  Time Next() override;
  // Calls fn on the calling thread, or posts `now` (waiting for room) when
  // there is no fn; then leaves the clock's list, sets stopped and pauses
  // briefly so that the threads it woke get to run.
  void Tick(Time now) override;

 private:
  friend class Mock;
  // Both guarded by the clock's mutex. `firing` is set while the clock fires
  // this timer; `rearm` asks for it to be entered again once that firing
  // ends (a Reset that came during the firing).
  bool firing = false;
  bool rearm = false;
};

// A ticker record seen as a list entry.
class internalTicker final : public Ticker, public clockTimer {
 public:
  Time Next() override;
  // Posts `now` unless the queue still holds an earlier tick, sets next to
  // `now` + d and pauses briefly. The ticker stays in the list.
  void Tick(Time now) override;
};

// Pauses the calling thread for 1 ms of real time, so that threads woken by a
// firing get to run before the firing thread goes on.
void gosched();

// The manual clock. Any thread may call its operations. Moving the time (Add,
// Set) fires the entries that become due, one at a time on the moving thread,
// with `mu` free while an entry fires; an entry's function must not move the
// time itself.
class Mock final : public Clock {
 public:
  // A clock standing at `start` (by default the Unix epoch, with no monotonic
  // reading) with no pending entries.
  explicit Mock(Time start = Time::Unix(0, 0));
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  std::shared_ptr<TimeQueue> After(Duration d) override;
  std::shared_ptr<::treacle::clock::Timer> AfterFunc(Duration d, std::function<void()> f) override;
  Time Now() override;
  Duration Since(Time t) override;
  // Waits until a move of the time fires its timer, even for d <= 0.
  void Sleep(Duration d) override;
  std::shared_ptr<TimeQueue> Tick(Duration d) override;
  // Every interval is accepted, zero and negative included.
  std::shared_ptr<::treacle::clock::Ticker> Ticker(Duration d) override;
  std::shared_ptr<::treacle::clock::Timer> Timer(Duration d) override;

  // Moves the time forward by d (Set(Now() + d)).
  void Add(Duration d);
  // Fires, in ascending order of next firing time, every entry due at or
  // before t (including those that the firings themselves enter), then sets
  // the time to t. While an entry fires, the time stands at its firing time
  // (never earlier than before), and the entry fires at its own next time. A
  // ticker whose interval is zero or negative fires once per move.
  void Set(Time t);

  // Fires the earliest entry due at or before `until`, unless it is in
  // `spent`; returns false when there is none. A ticker that does not move on
  // past its firing time is added to `spent`, so that a move ends.
  bool runNextTimer(Time until, std::vector<const clockTimer*>& spent);
  // Takes the first entry that is `t` out of the list, if any, and sorts the
  // list in ascending order of next firing time.
  void removeClockTimer(const clockTimer* t);

  // Handle operations on this clock's entries (Timer::Stop, Timer::Reset,
  // Ticker::Stop). They take an entry out without sorting the list, so they
  // never read a ticker's next, which only the firing thread writes.
  bool stopTimer(internalTimer& t);
  bool resetTimer(internalTimer& t, Duration d);
  void stopTicker(internalTicker& t);

  std::mutex mu;       // not re-entrant; guards now and timers
  Time now;            // guarded by mu
  clockTimers timers;  // guarded by mu

 private:
  // Fires what is due at or before t, then sets the time to t. The caller
  // holds moving_.
  void moveTo(Time t);
  std::shared_ptr<internalTimer> newTimer(Duration d, std::function<void()> f, bool withC);
  // Takes the first entry that is `t` out of the list, keeping the order.
  // The caller holds mu.
  bool eraseLocked(const clockTimer* t);

  // Held by the thread that moves the time, so that entries fire one thread
  // at a time.
  std::mutex moving_;
};

// A new manual clock standing at `start`.
std::shared_ptr<Mock> NewMock(Time start = Time::Unix(0, 0));

}  // namespace treacle::clock
