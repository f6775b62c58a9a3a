#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "clock/clock.h"
#include "iocontrol/limiter.h"
#include "platform/io.h"
#include "platform/time.h"

namespace treacle::iocontrol {

// A throttled reader: a Reader whose rate can be set from any thread.
class ThrottlerReader : public Reader {
 public:
  // Read is the Reader operation. SetRate may come from any thread at any
  // moment, also while a Read runs or waits; it takes no lock.
  virtual void SetRate(int32_t perSec) = 0;
};

// A throttled writer: a Writer whose rate can be set from any thread.
class ThrottlerWriter : public Writer {
 public:
  virtual void SetRate(int32_t perSec) = 0;
};

// Reads from `wrap` at most one allowance per batch. Read is called by one
// thread at a time. The wrapped reader is shared, never closed here.
class throttledReader final : public ThrottlerReader {
 public:
  throttledReader(std::shared_ptr<Reader> wrap, int32_t perSec, Duration maxBurst);
  // The same with the limiter on the given clock.
  throttledReader(std::shared_ptr<Reader> wrap, int32_t perSec, Duration maxBurst,
                  std::shared_ptr<clock::Clock> time);

  // A buffer that fits what is left of the allowance goes whole to `wrap`, at
  // once, and what it received is counted. Otherwise only what is left is
  // read (nothing, without calling `wrap`, when nothing is left), the batch
  // ends with a wait for the next one, and the bytes are not counted. The
  // count and error of `wrap` come back unchanged.
  IOResult Read(std::span<uint8_t> p) override;
  void SetRate(int32_t perSec) override { limiter.SetRate(perSec); }

  const std::shared_ptr<Reader> wrap;
  rateLimiter limiter;
};

// Writes to `wrap` at most one allowance per batch. Write is called by one
// thread at a time. The wrapped writer is shared, never closed here.
class throttledWriter final : public ThrottlerWriter {
 public:
  throttledWriter(std::shared_ptr<Writer> wrap, int32_t perSec, Duration maxBurst);
  throttledWriter(std::shared_ptr<Writer> wrap, int32_t perSec, Duration maxBurst,
                  std::shared_ptr<clock::Clock> time);

  // Writes the buffer in chunks of what is left of the allowance, waiting for
  // a new batch after each chunk that did not finish it, and returns when all
  // of it has gone to `wrap` or `wrap` reports an error (then at once, with
  // the bytes written so far). At zero allowance each pass hands `wrap` an
  // empty buffer. Only the last chunk, the one that fitted, is counted.
  IOResult Write(std::span<const uint8_t> p) override;
  void SetRate(int32_t perSec) override { limiter.SetRate(perSec); }

  const std::shared_ptr<Writer> wrap;
  rateLimiter limiter;
};

// A throttled reader over `r` at `bytesPerSec` in batches of `maxBurst`, on a
// real clock of its own.
std::shared_ptr<ThrottlerReader> ThrottledReader(std::shared_ptr<Reader> r, int32_t bytesPerSec, Duration maxBurst);
// A throttled writer over `w`, the same way.
std::shared_ptr<ThrottlerWriter> ThrottledWriter(std::shared_ptr<Writer> w, int32_t bytesPerSec, Duration maxBurst);

}  // namespace treacle::iocontrol
