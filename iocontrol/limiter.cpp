#include "iocontrol/limiter.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace treacle::iocontrol {

namespace {

// Both divisions of the allowance need a batch length from 1 ns to one
// second: 0 would divide by zero at once, and more than a second makes the
// number of batches per second 0, a division by zero in the next step.
Duration validBatchLength(Duration d) { return std::clamp<Duration>(d, 1, Second); }

}  // namespace

int64_t allowanceFor(int32_t perSec, Duration resolution) {
  assert(resolution >= 1 && resolution <= Second && "the batch length is brought into range before any division");
  // Batches per second; at most 1e9, so it fits into 32 bits.
  const auto q = static_cast<int32_t>(int64_t{1'000'000'000} / resolution);
  const int32_t allowance = perSec / q;  // q >= 1: no overflow
  return allowance;
}

rateLimiter::rateLimiter(int32_t perSec, Duration maxBurst) : rateLimiter(perSec, maxBurst, clock::New()) {}

rateLimiter::rateLimiter(int32_t perSec, Duration maxBurst, std::shared_ptr<clock::Clock> time)
    : limitPerSec(perSec),
      resolution(validBatchLength(maxBurst)),
      time(std::move(time)),
      maxPerBatch(allowanceFor(perSec, resolution)) {}

void rateLimiter::SetRate(int32_t perSec) { maxPerBatch.store(allowanceFor(perSec, resolution)); }

void rateLimiter::Limit() {
  const Time nextBatch = lastBatch.Add(resolution);
  time->Sleep(nextBatch.Sub(time->Now()));
  lastBatch = time->Now();
  batchDone = 0;
}

rateLimiter newRateLimiter(int32_t perSec, Duration maxBurst) { return rateLimiter(perSec, maxBurst); }

}  // namespace treacle::iocontrol
