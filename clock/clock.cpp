#include "clock/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "clock/mock.h"
#include "platform/thread.h"

namespace treacle::clock {

namespace {

using steady = std::chrono::steady_clock;

steady::time_point deadlineAfter(Duration d) {
  const auto now = steady::now();
  if (d <= 0) return now;
  // A deadline past the end of the clock's range waits "forever".
  if (d > (steady::time_point::max() - now).count()) return steady::time_point::max();
  return now + std::chrono::nanoseconds(d);
}

// Moves `t` on by the positive `d`; false, leaving `t` as it was, when that
// would pass the end of the clock's range.
bool advance(steady::time_point& t, std::chrono::nanoseconds d) {
  if (d > steady::time_point::max() - t) return false;
  t += d;
  return true;
}

}  // namespace

// The one-shot machinery behind a real-clock timer. Each arming starts a
// thread that waits for the deadline and then fires, unless a Stop or a Reset
// came first; those bump the generation, which ends the outdated wait early.
class sysTimer : public std::enable_shared_from_this<sysTimer> {
 public:
  explicit sysTimer(std::function<void()> fire) : fire_(std::move(fire)) {}

  // Arms the timer for `d`. Returns false (and leaves it not pending) when no
  // thread could be started: such a timer never fires.
  bool Start(Duration d) {
    std::lock_guard lock(mu_);
    return armLocked(d);
  }

  bool Stop() {
    std::lock_guard lock(mu_);
    const bool was = pending_;
    pending_ = false;
    ++gen_;
    wake_.notify_all();
    return was;
  }

  bool Reset(Duration d) {
    std::lock_guard lock(mu_);
    const bool was = pending_;
    ++gen_;
    wake_.notify_all();
    armLocked(d);
    return was;
  }

 private:
  bool armLocked(Duration d) {
    const uint64_t gen = ++gen_;
    pending_ = true;
    Error err = StartThread([self = shared_from_this(), gen, at = deadlineAfter(d)] { self->run(gen, at); });
    if (err) {
      pending_ = false;
      return false;
    }
    return true;
  }

  void run(uint64_t gen, steady::time_point at) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, at, [&] { return gen_ != gen; });
      if (gen_ != gen || !pending_) return;
      pending_ = false;
    }
    fire_();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t gen_ = 0;      // guarded by mu_; one per arming, Stop and Reset
  bool pending_ = false;  // guarded by mu_
  const std::function<void()> fire_;
};

// The periodic machinery behind a real-clock ticker: a thread that posts the
// current time every period without waiting for room. It holds its queue
// weakly and ends once nobody else holds it, or when stopped. A tick that
// would lie past the end of the clock's range never comes.
class sysTicker : public std::enable_shared_from_this<sysTicker> {
 public:
  sysTicker(Duration d, std::weak_ptr<TimeQueue> q) : period_(d), queue_(std::move(q)) {}

  // Returns false when a tick is due but no thread could be started.
  bool Start() {
    auto first = steady::now();
    // No thread waits for a first tick that never comes: it would wait forever.
    if (!advance(first, period_)) return true;
    return !StartThread([self = shared_from_this(), first] { self->run(first); });
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake_.notify_all();
  }

 private:
  void run(steady::time_point next) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (wake_.wait_until(lock, next, [&] { return stopped_; })) return;
      }
      std::shared_ptr<TimeQueue> q = queue_.lock();
      if (!q) return;
      q->TryPost(::treacle::Now());
      if (!advance(next, period_)) return;
      // Ticks missed by a late wake-up are skipped, not bunched up.
      const auto now = steady::now();
      if (next <= now && !advance(next, ((now - next) / period_ + 1) * period_)) return;
    }
  }

  const std::chrono::nanoseconds period_;
  const std::weak_ptr<TimeQueue> queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mu_
};

bool Timer::Stop() {
  if (timer) return timer->Stop();
  if (mock != nullptr) return mock->stopTimer(static_cast<internalTimer&>(*this));
  return false;
}

bool Timer::Reset(Duration d) {
  if (timer) {
    if (C) {
      Time stale;
      C->TryTake(stale);
    }
    return timer->Reset(d);
  }
  if (mock != nullptr) return mock->resetTimer(static_cast<internalTimer&>(*this), d);
  return false;
}

void Ticker::Stop() {
  if (ticker) {
    ticker->Stop();
  } else if (mock != nullptr) {
    mock->stopTicker(static_cast<internalTicker&>(*this));
  }
}

std::shared_ptr<TimeQueue> clock::After(Duration d) { return Timer(d)->C; }

std::shared_ptr<::treacle::clock::Timer> clock::AfterFunc(Duration d, std::function<void()> f) {
  auto t = std::make_shared<::treacle::clock::Timer>();
  t->timer = std::make_shared<sysTimer>(std::move(f));
  t->timer->Start(d);
  return t;
}

Time clock::Now() { return ::treacle::Now(); }

Duration clock::Since(Time t) { return ::treacle::Now().Sub(t); }

void clock::Sleep(Duration d) { ::treacle::Sleep(d); }

std::shared_ptr<TimeQueue> clock::Tick(Duration d) {
  if (d <= 0) return nullptr;
  return Ticker(d)->C;
}

std::shared_ptr<::treacle::clock::Ticker> clock::Ticker(Duration d) {
  if (d <= 0) return nullptr;
  auto t = std::make_shared<::treacle::clock::Ticker>();
  t->C = std::make_shared<TimeQueue>(1);
  t->ticker = std::make_shared<sysTicker>(d, t->C);
  t->ticker->Start();
  return t;
}

std::shared_ptr<::treacle::clock::Timer> clock::Timer(Duration d) {
  auto t = std::make_shared<::treacle::clock::Timer>();
  t->C = std::make_shared<TimeQueue>(1);
  // The post never waits: a value still there from before a Reset would
  // otherwise hold the timer's thread.
  t->timer = std::make_shared<sysTimer>([q = t->C] { q->TryPost(::treacle::Now()); });
  t->timer->Start(d);
  return t;
}

std::unique_ptr<Clock> New() { return std::make_unique<clock>(); }

}  // namespace treacle::clock
