// Rate changes that race the data path. These matter most under
// ThreadSanitizer: the allowance is the one datum that a re-division shares
// with the thread that reads or writes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "iocontrol/pool.h"
#include "iocontrol/throttle.h"
#include "tests/iocontrol/fakes.h"

namespace treacle::iocontrol {
namespace {

using testing::FakeReader;
using testing::FakeWriter;
using testing::StepClock;

constexpr Duration kBatch = 10 * Millisecond;

TEST(Concurrency, SetRateWhileReadingAndWriting) {
  auto rclk = std::make_shared<StepClock>();
  auto wclk = std::make_shared<StepClock>();
  auto src = std::make_shared<FakeReader>();
  auto dst = std::make_shared<FakeWriter>();
  throttledReader r(src, 102400, kBatch, rclk);
  throttledWriter w(dst, 102400, kBatch, wclk);

  constexpr int kCalls = 20000;
  std::atomic<int> running{2};
  size_t readBytes = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(300);
    for (int i = 0; i < kCalls; ++i) readBytes += r.Read(buf).n;
    running.fetch_sub(1);
  });
  std::thread writer([&] {
    std::vector<uint8_t> buf(300, 'w');
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(w.Write(buf).n, buf.size());
    running.fetch_sub(1);
  });
  for (int i = 0; running.load() > 0; ++i) {
    const int32_t rate = (i % 2 == 0) ? 51200 : 204800;
    r.SetRate(rate);
    w.SetRate(rate);
  }
  reader.join();
  writer.join();
  EXPECT_GT(readBytes, 0u);
  EXPECT_EQ(dst->total, size_t{kCalls} * 300);
  // Every batch moved at most the largest allowance the streams had; the
  // batches are the free first one, one per Limit, and the current one.
  EXPECT_LE(readBytes, static_cast<size_t>(rclk->Elapsed() / kBatch + 2) * 2048);
  EXPECT_LE(dst->total, static_cast<size_t>(wclk->Elapsed() / kBatch + 2) * 2048);
}

TEST(Concurrency, PoolRedividesWhileMembersMoveData) {
  // Large shares, so that the members on their real clocks rarely wait.
  auto rpool = NewReaderPool(400'000'000, kBatch);
  auto wpool = NewWriterPool(400'000'000, kBatch);
  auto [reader, relr] = rpool->Get(std::make_shared<FakeReader>());
  auto dst = std::make_shared<FakeWriter>();
  auto [writer, relw] = wpool->Get(dst);

  constexpr int kCalls = 3000;
  std::atomic<bool> done{false};
  std::thread churn([&, rp = rpool, wp = wpool] {
    while (!done.load()) {
      auto r = rp->Get(std::make_shared<FakeReader>());
      auto w = wp->Get(std::make_shared<FakeWriter>());
      r.release();
      w.release();
    }
  });
  std::thread rd([&, r = reader] {
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < kCalls; ++i) (void)r->Read(buf);
  });
  std::thread wr([&, w = writer] {
    std::vector<uint8_t> buf(4096, 'w');
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(w->Write(buf).n, buf.size());
  });
  rd.join();
  wr.join();
  done.store(true);
  churn.join();
  relr();
  relw();
  EXPECT_EQ(rpool->Len(), 0);
  EXPECT_EQ(wpool->Len(), 0);
  EXPECT_EQ(dst->total, size_t{kCalls} * 4096);
}

}  // namespace
}  // namespace treacle::iocontrol
