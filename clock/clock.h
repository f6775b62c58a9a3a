#pragma once

// The time source of the throttle: the Clock interface, its timer and ticker
// handles, and the real clock. The manual clock is in clock/mock.h.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/queue.h"
#include "platform/time.h"

namespace treacle::clock {

// A queue of Time values with room for one value. Timers and tickers post
// their firing times into it. A handle refers to it through a shared_ptr: the
// taking side (`C`) and the posting side (`c`) are pointers to the same queue,
// and an empty pointer means "no queue".
using TimeQueue = BoundedQueue<Time>;

class Mock;
class sysTimer;
class sysTicker;

// The handle of a one-shot timer, returned by Clock::AfterFunc and
// Clock::Timer. Whoever holds the shared_ptr keeps the record alive; a manual
// clock also refers to it while the timer is pending.
class Timer {
 public:
  virtual ~Timer() = default;

  // Keeps the timer from firing. Returns true when the call stopped a pending
  // timer, false when it had already fired or been stopped. A manual-clock
  // timer that is firing at that moment is no longer pending.
  bool Stop();
  // Arms the timer anew to fire `d` from the clock's current time, also after
  // it fired or was stopped. A time left in `C` from an earlier firing is
  // dropped first, so the next value taken belongs to the new setting. Returns
  // true when the timer was pending. On a manual clock, the clock must still
  // exist.
  bool Reset(Duration d);

  // Where the user takes the time at which the timer fired; empty for a timer
  // made by AfterFunc.
  std::shared_ptr<TimeQueue> C;
  // How a manual-clock timer posts its firing time (the same queue as C, and
  // for AfterFunc a queue of its own). Empty on the real clock.
  std::shared_ptr<TimeQueue> c;
  // The machinery that does the work for a real-clock handle; empty on a
  // manual clock.
  std::shared_ptr<sysTimer> timer;
  // The firing time of a manual-clock timer; the zero Time on the real clock.
  Time next;
  // The manual clock that the timer belongs to; empty on the real clock. The
  // clock must outlive the use of Stop and Reset.
  Mock* mock = nullptr;
  // The function that a manual-clock timer made by AfterFunc runs when it
  // fires; on the real clock the machinery holds it instead.
  std::function<void()> fn;
  // Set once a manual-clock timer has fired (or been stopped). Atomic, since
  // the firing thread writes it outside the clock's mutex.
  std::atomic<bool> stopped{false};
};

// The handle of a periodic ticker, returned by Clock::Ticker.
class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ends the ticks: no time is posted after Stop returns (on the real clock, a
  // tick already on its way may still land). Stopping twice does nothing.
  void Stop();

  // Where the user takes the ticks.
  std::shared_ptr<TimeQueue> C;
  // How a manual-clock ticker posts its ticks; empty on the real clock.
  std::shared_ptr<TimeQueue> c;
  // The machinery that does the work for a real-clock handle.
  std::shared_ptr<sysTicker> ticker;
  // The next tick of a manual-clock ticker; the zero Time on the real clock.
  Time next;
  // The manual clock that the ticker belongs to; empty on the real clock.
  Mock* mock = nullptr;
  // The period of a manual-clock ticker; 0 on the real clock.
  Duration d = 0;
};

// The seam through which the throttle reads the time and waits. Every
// operation may be called from any thread. The handle types are written
// qualified, since the members Timer and Ticker hide them inside the class.
class Clock {
 public:
  virtual ~Clock() = default;

  // A queue that receives the time once `d` has passed.
  virtual std::shared_ptr<TimeQueue> After(Duration d) = 0;
  // A timer that runs `f` once `d` has passed; its C is empty.
  virtual std::shared_ptr<::treacle::clock::Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // The current time.
  virtual Time Now() = 0;
  // Now() - t, saturating.
  virtual Duration Since(Time t) = 0;
  // Blocks the calling thread until `d` has passed.
  virtual void Sleep(Duration d) = 0;
  // A queue that receives a tick every `d`; ticks that find it full are dropped.
  virtual std::shared_ptr<TimeQueue> Tick(Duration d) = 0;
  // A ticker handle with period `d`.
  virtual std::shared_ptr<::treacle::clock::Ticker> Ticker(Duration d) = 0;
  // A one-shot timer handle that posts the time into its C once `d` has passed.
  virtual std::shared_ptr<::treacle::clock::Timer> Timer(Duration d) = 0;
};

// The real clock. It has no state: every operation hands over to the
// platform's time at once. Now and Sleep take no lock and allocate nothing,
// since every batch wait of the throttle calls them.
class clock final : public Clock {
 public:
  // Made by a one-shot timer that starts on a thread of its own, which posts
  // the current time into a new queue at the end (at once for d <= 0).
  std::shared_ptr<TimeQueue> After(Duration d) override;
  // Runs `f` on a thread of its own once `d` has passed.
  std::shared_ptr<::treacle::clock::Timer> AfterFunc(Duration d, std::function<void()> f) override;
  Time Now() override;
  Duration Since(Time t) override;
  // Returns at once for d <= 0.
  void Sleep(Duration d) override;
  // An empty pointer for d <= 0. Otherwise a queue that a ticker thread posts
  // the current time into every `d`, dropping ticks that find it full. The
  // ticker runs until nobody holds the queue any more.
  std::shared_ptr<TimeQueue> Tick(Duration d) override;
  // A zero or negative period is refused: the result is an empty pointer.
  std::shared_ptr<::treacle::clock::Ticker> Ticker(Duration d) override;
  std::shared_ptr<::treacle::clock::Timer> Timer(Duration d) override;
};

// A new real clock.
std::unique_ptr<Clock> New();

}  // namespace treacle::clock
