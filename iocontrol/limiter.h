#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "clock/clock.h"
#include "platform/time.h"

namespace treacle::iocontrol {

// A batch rate limiter for one stream. It counts the bytes that the stream
// moves in the current batch against a per-batch allowance; a request that
// does not fit ends the batch, and the next batch begins no sooner than one
// batch length after the current one began.
//
// Threads: the allowance (maxPerBatch) is the one datum shared between
// threads: SetRate may store it from any thread at any moment, CanDo loads it.
// Everything else belongs to the one thread that reads or writes through the
// wrapper (CanDo, Did and Limit are called only from there).
class rateLimiter {
 public:
  // A limiter for `perSec` bytes per second in batches of `maxBurst`, on a
  // real clock of its own.
  rateLimiter(int32_t perSec, Duration maxBurst);
  // The same on the given clock (tests drive the batches with their own).
  rateLimiter(int32_t perSec, Duration maxBurst, std::shared_ptr<clock::Clock> time);
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // The bytes still allowed in the current batch; never negative. One atomic
  // load and a subtraction: no lock, no clock reading.
  int32_t CanDo() const {
    const int64_t left = maxPerBatch.load() - batchDone;
    const auto canDo = static_cast<int32_t>(left);  // the low 32 bits
    return canDo < 0 ? 0 : canDo;
  }

  // Counts n more bytes in the current batch.
  void Did(int32_t n) { batchDone += n; }

  // Sets the allowance for `perSec` bytes per second. The current batch keeps
  // its count, so the new allowance applies from the next CanDo on.
  void SetRate(int32_t perSec);

  // Waits until one batch length after the current batch began, then begins a
  // new batch at the time of waking (a late wake-up is not made up).
  void Limit();

  // The rate given at construction; SetRate leaves it alone.
  const int32_t limitPerSec;
  // The batch length, between 1 ns and one second (a longer or non-positive
  // length given at construction is brought to the nearer end of that range).
  const Duration resolution;
  // The time source; Limit calls its Now (twice) and Sleep (once).
  const std::shared_ptr<clock::Clock> time;
  // Bytes counted in the current batch.
  int64_t batchDone = 0;
  // When the current batch began; the zero Time lies long before any reading
  // of the clock, so the first Limit never waits.
  Time lastBatch;
  // The allowance: bytes per batch, a signed 32-bit quotient widened with its
  // sign. Zero or negative lets nothing through.
  std::atomic<int64_t> maxPerBatch;
};

// A new limiter on a real clock of its own, made by clock::New.
rateLimiter newRateLimiter(int32_t perSec, Duration maxBurst);

// The allowance per batch of length `resolution` (1 ns to one second) for
// `perSec` bytes per second: (perSec / (1 s / resolution)), both divisions
// truncating toward zero.
int64_t allowanceFor(int32_t perSec, Duration resolution);

}  // namespace treacle::iocontrol
