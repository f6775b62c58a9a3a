#include "clock/mock.h"

#include <algorithm>
#include <utility>

namespace treacle::clock {

void clockTimers::Sort() {
  std::sort(entries.begin(), entries.end(),
            [](const std::shared_ptr<clockTimer>& a, const std::shared_ptr<clockTimer>& b) {
              return a->Next().Before(b->Next());
            });
}

Time internalTimer::Next() { return next; }

void internalTimer::Tick(Time now) {
  if (fn) {
    fn();
  } else {
    c->Post(now);
  }
  mock->removeClockTimer(this);
  stopped = true;
  gosched();
}

Time internalTicker::Next() { return next; }

void internalTicker::Tick(Time now) {
  c->TryPost(now);
  next = now.Add(d);
  gosched();
}

void gosched() { ::treacle::Sleep(1 * Millisecond); }

Mock::Mock(Time start) : now(start) {}

std::shared_ptr<internalTimer> Mock::newTimer(Duration d, std::function<void()> f, bool withC) {
  std::lock_guard lock(mu);
  auto q = std::make_shared<TimeQueue>(1);
  auto t = std::make_shared<internalTimer>();
  if (withC) t->C = q;
  t->c = std::move(q);
  t->next = now.Add(d);
  t->mock = this;
  t->fn = std::move(f);
  // Any d is accepted: even a firing time at or before now is only recorded
  // here; the next move of the time fires it.
  timers.entries.push_back(t);
  return t;
}

std::shared_ptr<::treacle::clock::Timer> Mock::Timer(Duration d) { return newTimer(d, nullptr, true); }

std::shared_ptr<::treacle::clock::Timer> Mock::AfterFunc(Duration d, std::function<void()> f) {
  // fn is in place, and C left empty, before the entry can be fired.
  return newTimer(d, std::move(f), false);
}

std::shared_ptr<TimeQueue> Mock::After(Duration d) { return Timer(d)->C; }

std::shared_ptr<::treacle::clock::Ticker> Mock::Ticker(Duration d) {
  std::lock_guard lock(mu);
  auto t = std::make_shared<internalTicker>();
  t->C = std::make_shared<TimeQueue>(1);
  t->c = t->C;
  t->next = now.Add(d);
  t->mock = this;
  t->d = d;
  timers.entries.push_back(t);
  return t;
}

std::shared_ptr<TimeQueue> Mock::Tick(Duration d) { return Ticker(d)->C; }

Time Mock::Now() {
  std::lock_guard lock(mu);
  return now;
}

Duration Mock::Since(Time t) { return Now().Sub(t); }

void Mock::Sleep(Duration d) { After(d)->Take(); }

bool Mock::eraseLocked(const clockTimer* t) {
  auto& e = timers.entries;
  auto it = std::find_if(e.begin(), e.end(), [t](const std::shared_ptr<clockTimer>& p) { return p.get() == t; });
  if (it == e.end()) return false;
  e.erase(it);
  return true;
}

void Mock::removeClockTimer(const clockTimer* t) {
  std::lock_guard lock(mu);
  eraseLocked(t);
  timers.Sort();
}

bool Mock::runNextTimer(Time until, std::vector<const clockTimer*>& spent) {
  std::shared_ptr<clockTimer> entry;
  Time at;
  internalTimer* timer = nullptr;
  {
    std::lock_guard lock(mu);
    for (const auto& e : timers.entries) {
      if (std::find(spent.begin(), spent.end(), e.get()) != spent.end()) continue;
      if (!entry || e->Next().Before(at)) {
        entry = e;
        at = e->Next();
      }
    }
    if (!entry || at.After(until)) return false;
    if (at.After(now)) now = at;
    timer = dynamic_cast<internalTimer*>(entry.get());
    if (timer != nullptr) timer->firing = true;
  }

  entry->Tick(at);

  if (timer != nullptr) {
    std::lock_guard lock(mu);
    timer->firing = false;
    if (timer->rearm) {
      // A Reset came while the timer fired: its firing has taken it out of
      // the list, so enter it again with the new firing time, without the
      // value of the firing that the Reset overrode.
      timer->rearm = false;
      Time stale;
      timer->c->TryTake(stale);
      timer->stopped = false;
      timers.entries.push_back(timer->shared_from_this());
    }
  } else if (!entry->Next().After(at)) {
    spent.push_back(entry.get());
  }
  return true;
}

void Mock::moveTo(Time t) {
  std::vector<const clockTimer*> spent;
  while (runNextTimer(t, spent)) {
  }
  {
    std::lock_guard lock(mu);
    now = t;
  }
  gosched();
}

void Mock::Set(Time t) {
  std::lock_guard moving(moving_);
  moveTo(t);
}

void Mock::Add(Duration d) {
  std::lock_guard moving(moving_);
  // The target is fixed before anything fires, so firings that read the time
  // do not stretch the move.
  moveTo(Now().Add(d));
}

bool Mock::stopTimer(internalTimer& t) {
  std::lock_guard lock(mu);
  if (t.firing) {
    const bool was = t.rearm;
    t.rearm = false;
    return was;
  }
  if (t.stopped) return false;
  eraseLocked(&t);
  t.stopped = true;
  return true;
}

bool Mock::resetTimer(internalTimer& t, Duration d) {
  std::lock_guard lock(mu);
  t.next = now.Add(d);
  if (t.firing) {
    const bool was = t.rearm;
    t.rearm = true;
    return was;
  }
  // A value that nobody took from an earlier firing would make the next
  // firing's post wait for room, holding the moving thread.
  Time stale;
  t.c->TryTake(stale);
  if (!t.stopped) return true;
  t.stopped = false;
  timers.entries.push_back(t.shared_from_this());
  return false;
}

void Mock::stopTicker(internalTicker& t) {
  std::lock_guard lock(mu);
  eraseLocked(&t);
}

std::shared_ptr<Mock> NewMock(Time start) { return std::make_shared<Mock>(start); }

}  // namespace treacle::clock
