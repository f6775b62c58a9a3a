// Benchmarks of the throttle: how close a busy throttled reader on the real
// clock comes to its nominal rate, and what the data path costs when a request
// fits the allowance.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "clock/clock.h"
#include "iocontrol/throttle.h"
#include "platform/io.h"
#include "platform/time.h"

namespace {

// Every allocation of the process, so that a loop can show it makes none.
std::atomic<long> gAllocations{0};

}  // namespace

// Kept out of line: inlined into callers, g++ would take the replaced pair
// for a mismatch of the built-in new with free.
__attribute__((noinline)) void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    std::fputs("bench_throttle: out of memory\n", stderr);
    std::abort();
  }
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace treacle {
namespace {

constexpr Duration kBatch = 10 * Millisecond;
constexpr int32_t kRate = 102400;   // bytes per second: 1024 per 10 ms batch
constexpr int64_t kAllowance = 1024;
constexpr Duration kRun = 2 * Second;

// A source that never ends and fills nothing: only the counts matter here.
class Endless final : public Reader {
 public:
  IOResult Read(std::span<uint8_t> p) override { return {p.size(), {}}; }
};

// The real clock, with a note of how late each batch wait woke. The limiter
// reads the time, sleeps until the next batch, and reads the time again; the
// lateness is that second reading minus the end it slept for (the first
// reading plus the wait). It adds no clock reading of its own.
class LatenessClock final : public clock::Clock {
 public:
  Time Now() override {
    const Time t = real_.Now();
    if (waiting_) {
      const Duration late = t.Sub(target_);
      total_ += late;
      worst_ = std::max(worst_, late);
      ++waits_;
      waiting_ = false;
    }
    last_ = t;
    return t;
  }
  void Sleep(Duration d) override {
    if (d > 0) {
      target_ = last_.Add(d);
      waiting_ = true;
    }
    real_.Sleep(d);
  }
  Duration Since(Time t) override { return real_.Since(t); }
  std::shared_ptr<clock::TimeQueue> After(Duration d) override { return real_.After(d); }
  std::shared_ptr<clock::Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return real_.AfterFunc(d, std::move(f));
  }
  std::shared_ptr<clock::TimeQueue> Tick(Duration d) override { return real_.Tick(d); }
  std::shared_ptr<clock::Ticker> Ticker(Duration d) override { return real_.Ticker(d); }
  std::shared_ptr<clock::Timer> Timer(Duration d) override { return real_.Timer(d); }

  int64_t waits() const { return waits_; }
  double meanLateUs() const { return waits_ == 0 ? 0 : static_cast<double>(total_) / waits_ / 1000.0; }
  double worstLateUs() const { return static_cast<double>(worst_) / 1000.0; }

 private:
  clock::clock real_;
  Time last_;
  Time target_;
  bool waiting_ = false;
  Duration total_ = 0;
  Duration worst_ = 0;
  int64_t waits_ = 0;
};

// Reads 32 KiB at a time, as the relay does, for kRun; reports the achieved
// rate as a share of the nominal one. The first batch is free (it began long
// ago), so a perfect run reaches 1 + one allowance over the run's nominal
// bytes; the wake-up lateness of each batch wait pulls it below that.
void runRate(benchmark::State& state, Reader& r, LatenessClock* measured) {
  std::vector<uint8_t> buf(32768);
  int64_t bytes = 0;
  Duration elapsed = 0;
  for (auto _ : state) {
    bytes = 0;
    const Time start = Now();
    while (Since(start) < kRun) bytes += static_cast<int64_t>(r.Read(buf).n);
    elapsed = Since(start);
  }
  const double seconds = static_cast<double>(elapsed) / Second;
  state.counters["ratio"] = static_cast<double>(bytes) / (seconds * kRate);
  state.counters["ratio_ceiling"] = 1.0 + static_cast<double>(kAllowance) / (seconds * kRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  if (measured != nullptr) {
    state.counters["waits"] = static_cast<double>(measured->waits());
    state.counters["late_mean_us"] = measured->meanLateUs();
    state.counters["late_worst_us"] = measured->worstLateUs();
  }
}

// The production path: ThrottledReader on a real clock of its own.
void BM_ThrottledReaderRate(benchmark::State& state) {
  std::shared_ptr<iocontrol::ThrottlerReader> r = iocontrol::ThrottledReader(std::make_shared<Endless>(), kRate, kBatch);
  runRate(state, *r, nullptr);
}
BENCHMARK(BM_ThrottledReaderRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on the real clock seen through LatenessClock.
void BM_ThrottledReaderRateLateness(benchmark::State& state) {
  auto clk = std::make_shared<LatenessClock>();
  iocontrol::throttledReader r(std::make_shared<Endless>(), kRate, kBatch, clk);
  runRate(state, r, clk.get());
}
BENCHMARK(BM_ThrottledReaderRateLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A clock that only counts: the fitting path must never call it.
class CountingClock final : public clock::Clock {
 public:
  Time Now() override {
    ++calls;
    return Time{};
  }
  void Sleep(Duration) override { ++calls; }
  Duration Since(Time) override {
    ++calls;
    return 0;
  }
  std::shared_ptr<clock::TimeQueue> After(Duration) override { return nullptr; }
  std::shared_ptr<clock::Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
  std::shared_ptr<clock::TimeQueue> Tick(Duration) override { return nullptr; }
  std::shared_ptr<clock::Ticker> Ticker(Duration) override { return nullptr; }
  std::shared_ptr<clock::Timer> Timer(Duration) override { return nullptr; }
  int64_t calls = 0;
};

// CanDo plus a 512-byte Read that fits the allowance. The count is put back
// after each Read so that every request fits; that one store is part of the
// figure.
void BM_FittingRead(benchmark::State& state) {
  auto clk = std::make_shared<CountingClock>();
  iocontrol::throttledReader r(std::make_shared<Endless>(), kRate * 100, kBatch, clk);
  std::vector<uint8_t> buf(512);
  const long allocsBefore = gAllocations.load();
  for (auto _ : state) {
    IOResult got = r.Read(buf);
    benchmark::DoNotOptimize(got.n);
    r.limiter.batchDone = 0;
  }
  state.counters["allocs"] = static_cast<double>(gAllocations.load() - allocsBefore);
  state.counters["clock_calls"] = static_cast<double>(clk->calls);
}
BENCHMARK(BM_FittingRead);

// CanDo alone: one atomic load and a subtraction.
void BM_CanDo(benchmark::State& state) {
  iocontrol::rateLimiter l(kRate, kBatch, std::make_shared<CountingClock>());
  for (auto _ : state) benchmark::DoNotOptimize(l.CanDo());
}
BENCHMARK(BM_CanDo);

}  // namespace
}  // namespace treacle

int main(int argc, char** argv) {
  // The default timer slack (50 us) would make every batch wait late by about
  // that much; the server does the same at start-up.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
