#include "iocontrol/pool.h"

#include <utility>

namespace treacle::iocontrol {

ReaderPool::Member ReaderPool::Get(std::shared_ptr<Reader> r) {
  // Built before the mutex is taken; its starting rate of 0 is replaced while
  // it is entered, before anybody but the pool can reach it.
  std::shared_ptr<ThrottlerReader> rd = ThrottledReader(std::move(r), 0, maxBurst);
  // The release function holds the pool, so the pool outlives every release
  // function that it handed out. It is made before the member goes in: a
  // failed allocation then leaves the pool as it was.
  auto pool = std::static_pointer_cast<ReaderPool>(shared_from_this());
  std::function<void()> release = [pool, rd] { pool->remove(rd); };
  insert(rd);
  return {rd, std::move(release)};
}

void ReaderPool::setSharedRates() {
  const auto n = static_cast<int32_t>(givenOut.size());
  if (n == 0) return;
  const int32_t perSecPerReader = maxRate / n;  // n >= 1: no overflow
  for (const auto& rd : givenOut) rd->SetRate(perSecPerReader);
}

WriterPool::Member WriterPool::Get(std::shared_ptr<Writer> w) {
  std::shared_ptr<ThrottlerWriter> wr = ThrottledWriter(std::move(w), 0, maxBurst);
  auto pool = std::static_pointer_cast<WriterPool>(shared_from_this());
  std::function<void()> release = [pool, wr] { pool->remove(wr); };
  insert(wr);
  return {wr, std::move(release)};
}

void WriterPool::setSharedRates() {
  const auto n = static_cast<int32_t>(givenOut.size());
  if (n == 0) return;
  const int32_t perSecPerWriter = maxRate / n;
  for (const auto& wr : givenOut) wr->SetRate(perSecPerWriter);
}

std::shared_ptr<ReaderPool> NewReaderPool(int32_t maxRate, Duration maxBurst) {
  return std::shared_ptr<ReaderPool>(new ReaderPool(maxRate, maxBurst));
}

std::shared_ptr<WriterPool> NewWriterPool(int32_t maxRate, Duration maxBurst) {
  return std::shared_ptr<WriterPool>(new WriterPool(maxRate, maxBurst));
}

}  // namespace treacle::iocontrol
