#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "iocontrol/throttle.h"
#include "platform/io.h"
#include "platform/time.h"

namespace treacle::iocontrol {

// What the reader and writer pools share: one total rate divided equally
// among the members handed out and not yet released. `Throttler` is
// ThrottlerReader or ThrottlerWriter.
//
// Threads: Get, the release functions and Len may be called from any thread,
// in any order. One mutex per pool is held across each membership change and
// the re-division that follows, so members and rates change together; it is
// never held while another pool's is, and nothing called under it takes a
// lock. The data path never touches the pool.
template <class Throttler>
class sharedRatePool : public std::enable_shared_from_this<sharedRatePool<Throttler>> {
 public:
  sharedRatePool(const sharedRatePool&) = delete;
  sharedRatePool& operator=(const sharedRatePool&) = delete;
  virtual ~sharedRatePool() = default;

  // The number of members.
  int32_t Len() {
    std::lock_guard lock(mu);
    return static_cast<int32_t>(givenOut.size());
  }

 protected:
  sharedRatePool(int32_t maxRate, Duration maxBurst) : maxRate(maxRate), maxBurst(maxBurst) {}

  // Enters a member built by the caller (outside the mutex) and re-divides.
  void insert(const std::shared_ptr<Throttler>& member) {
    std::lock_guard lock(mu);
    givenOut.insert(member);
    setSharedRates();
  }

  // Takes a member out, if it is still in, and re-divides among the rest. A
  // released member keeps its last share; a second release removes nothing
  // and hands the remaining members the share they already hold.
  void remove(const std::shared_ptr<Throttler>& member) {
    std::lock_guard lock(mu);
    givenOut.erase(member);
    setSharedRates();
  }

  // Gives every member the share maxRate / n, truncating toward zero (the
  // remainder goes to nobody); nothing when there are no members. The caller
  // holds mu.
  virtual void setSharedRates() = 0;

  std::mutex mu;  // not re-entrant; guards givenOut and every re-division
  // The total bytes per second shared by all members.
  const int32_t maxRate;
  // The batch length of every member's limiter.
  const Duration maxBurst;
  // The members, keyed by identity. The set shares ownership of each member
  // with its holder and its release function, since any re-division calls its
  // SetRate. Guarded by mu.
  std::unordered_set<std::shared_ptr<Throttler>> givenOut;
};

// Hands out throttled readers that share one total rate.
class ReaderPool final : public sharedRatePool<ThrottlerReader> {
 public:
  struct Member {
    std::shared_ptr<Reader> reader;  // the throttled reader over `r`
    std::function<void()> release;   // undoes this one registration
  };

  // Throttles `r`, which the member reads from and never closes, and
  // re-divides the total among the members, the new one included.
  Member Get(std::shared_ptr<Reader> r);

 private:
  void setSharedRates() override;
  friend std::shared_ptr<ReaderPool> NewReaderPool(int32_t maxRate, Duration maxBurst);
  ReaderPool(int32_t maxRate, Duration maxBurst) : sharedRatePool(maxRate, maxBurst) {}
};

// Hands out throttled writers that share one total rate.
class WriterPool final : public sharedRatePool<ThrottlerWriter> {
 public:
  struct Member {
    std::shared_ptr<Writer> writer;  // the throttled writer over `w`
    std::function<void()> release;   // undoes this one registration
  };

  // Throttles `w`, which the member writes to and never closes, and
  // re-divides the total among the members, the new one included.
  Member Get(std::shared_ptr<Writer> w);

 private:
  void setSharedRates() override;
  friend std::shared_ptr<WriterPool> NewWriterPool(int32_t maxRate, Duration maxBurst);
  WriterPool(int32_t maxRate, Duration maxBurst) : sharedRatePool(maxRate, maxBurst) {}
};

// A pool sharing `maxRate` bytes per second among its readers, each with
// batches of `maxBurst` (which should be 1 ns to one second). Neither
// argument is checked: a rate of 0 or below lets nothing through.
std::shared_ptr<ReaderPool> NewReaderPool(int32_t maxRate, Duration maxBurst);
// The same for writers.
std::shared_ptr<WriterPool> NewWriterPool(int32_t maxRate, Duration maxBurst);

}  // namespace treacle::iocontrol
