#pragma once

// Small fakes for the throttle's tests: a clock that moves only by its own
// Sleep, a scripted source and a recording sink that note when they are
// called on that clock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "clock/clock.h"
#include "platform/io.h"
#include "platform/time.h"

namespace treacle::testing {

// A clock whose time moves only when it is told to: a Sleep of d > 0 moves it
// by d at once, and Advance moves it without a Sleep (a stream that idles).
// The batches of a limiter on it are exact and cost no real time. Used by one
// thread at a time; the timers and tickers are not offered.
class StepClock final : public clock::Clock {
 public:
  explicit StepClock(Time start = Time::Unix(1'700'000'000, 0)) : start_(start), now_(start) {}

  Time Now() override {
    ++nows;
    return now_;
  }
  Duration Since(Time t) override { return now_.Sub(t); }
  void Sleep(Duration d) override {
    ++sleeps;
    if (d > 0) now_ = now_.Add(d);
  }
  void Advance(Duration d) { now_ = now_.Add(d); }
  // The time moved since the start.
  Duration Elapsed() const { return now_.Sub(start_); }
  Time Start() const { return start_; }

  std::shared_ptr<clock::TimeQueue> After(Duration) override { return nullptr; }
  std::shared_ptr<clock::Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  std::shared_ptr<clock::TimeQueue> Tick(Duration) override { return nullptr; }
  std::shared_ptr<clock::Ticker> Ticker(Duration) override { return nullptr; }
  std::shared_ptr<clock::Timer> Timer(Duration) override { return nullptr; }

  int nows = 0;    // calls of Now
  int sleeps = 0;  // calls of Sleep

 private:
  const Time start_;
  Time now_;
};

// One call that a fake stream saw: the buffer length and the clock's elapsed
// time at the call.
struct Call {
  size_t len;
  Duration at;
  friend bool operator==(const Call&, const Call&) = default;
};

// A source that, by default, fills every buffer whole. `script` can give the
// result of each call in turn ({n, err}, n cut to the buffer); after the
// script the default applies again.
class FakeReader final : public Reader {
 public:
  explicit FakeReader(StepClock* clock = nullptr) : clock_(clock) {}

  IOResult Read(std::span<uint8_t> p) override {
    calls.push_back({p.size(), clock_ ? clock_->Elapsed() : 0});
    if (next_ < script.size()) {
      IOResult r = script[next_++];
      r.n = std::min(r.n, p.size());
      std::fill_n(p.begin(), r.n, uint8_t{'r'});
      return r;
    }
    std::fill(p.begin(), p.end(), uint8_t{'r'});
    return {p.size(), {}};
  }

  std::vector<IOResult> script;
  std::vector<Call> calls;

 private:
  StepClock* clock_;
  size_t next_ = 0;
};

// A sink that records every write. It takes at most `accept` bytes per call,
// fails the call numbered `failAt` (counting from 0) with `failN` bytes taken
// and `failErr`, and runs `after` after every call (tests change the rate
// there, on the writing thread).
class FakeWriter final : public Writer {
 public:
  explicit FakeWriter(StepClock* clock = nullptr) : clock_(clock) {}

  IOResult Write(std::span<const uint8_t> p) override {
    const size_t call = calls.size();
    calls.push_back({p.size(), clock_ ? clock_->Elapsed() : 0});
    IOResult r{std::min(p.size(), accept), {}};
    if (call == failAt) r = {std::min(p.size(), failN), failErr};
    total += r.n;
    if (after) after(call);
    return r;
  }

  size_t accept = SIZE_MAX;
  size_t failAt = SIZE_MAX;
  size_t failN = 0;
  Error failErr;
  std::function<void(size_t call)> after;
  std::vector<Call> calls;
  size_t total = 0;

 private:
  StepClock* clock_;
};

}  // namespace treacle::testing
