/*
 * Checks the reader and writer pools, which split one total rate among the streams registered with
 * Get. Each Get returns a throttled stream wrapping the given one and a release function; a Get or
 * a release divides the total by the member count, truncated toward zero, into every remaining
 * member's allowance, while a released stream keeps the allowance it last had. The typed tests run
 * the same checks on both kinds through Handle.
 */
#include "iocontrol/pool.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/iocontrol/fakes.h"

namespace treacle::iocontrol {
namespace {

using testing::FakeReader;
using testing::FakeWriter;

constexpr Duration kBatch = 10 * Millisecond;

// One registration, seen the same way for both kinds of pool.
struct Handle {
  std::shared_ptr<void> member;      // the stream handed out, for identity
  std::function<int64_t()> allowance;
  std::function<void()> release;
};

struct ReaderKind {
  using Pool = ReaderPool;
  static std::shared_ptr<Pool> New(int32_t maxRate, Duration maxBurst) { return NewReaderPool(maxRate, maxBurst); }
  static Handle Get(Pool& pool) {
    auto src = std::make_shared<FakeReader>();
    auto [reader, release] = pool.Get(src);
    // The pool must hand back a throttledReader that wraps the very source given.
    auto* t = dynamic_cast<throttledReader*>(reader.get());
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->wrap, src);
    // The lambda captures reader so the object behind the raw pointer t lives as long as the
    // Handle.
    return {reader, [reader, t] { return t->limiter.maxPerBatch.load(); }, release};
  }
};

struct WriterKind {
  using Pool = WriterPool;
  static std::shared_ptr<Pool> New(int32_t maxRate, Duration maxBurst) { return NewWriterPool(maxRate, maxBurst); }
  static Handle Get(Pool& pool) {
    auto dst = std::make_shared<FakeWriter>();
    auto [writer, release] = pool.Get(dst);
    auto* t = dynamic_cast<throttledWriter*>(writer.get());
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(t->wrap, dst);
    return {writer, [writer, t] { return t->limiter.maxPerBatch.load(); }, release};
  }
};

template <class Kind>
class PoolTest : public ::testing::Test {
 protected:
  // With one-second batches a member's allowance is its share itself.
  void Make(int32_t maxRate, Duration maxBurst = Second) { pool = Kind::New(maxRate, maxBurst); }
  Handle Get() { return Kind::Get(*pool); }
  static std::vector<int64_t> Allowances(const std::vector<Handle>& hs) {
    std::vector<int64_t> out;
    for (const auto& h : hs) out.push_back(h.allowance());
    return out;
  }

  std::shared_ptr<typename Kind::Pool> pool;
};

using Kinds = ::testing::Types<ReaderKind, WriterKind>;
TYPED_TEST_SUITE(PoolTest, Kinds);

TYPED_TEST(PoolTest, SharesFollowTheMemberCount) {
  struct Step {
    size_t members;
    int64_t share;
    int64_t allowance10ms;
  };
  // share is 700 divided by the member count, truncated; allowance10ms divides that share again by
  // the 100 batches in a second: 3 members get 233, then 2; 8 members get 87, then 0.
  const Step steps[] = {{1, 700, 7}, {2, 350, 3}, {3, 233, 2}, {7, 100, 1}, {8, 87, 0}};
  // Each batch length gets a fresh pool, and members are added one at a time, so every step sees
  // all earlier members re-divided.
  for (Duration burst : {Second, kBatch}) {
    this->Make(700, burst);
    std::vector<Handle> hs;
    for (const Step& s : steps) {
      while (hs.size() < s.members) hs.push_back(this->Get());
      const int64_t want = burst == Second ? s.share : s.allowance10ms;
      EXPECT_EQ(this->Allowances(hs), std::vector<int64_t>(s.members, want)) << s.members << " members";
    }
  }
}

TYPED_TEST(PoolTest, ReleaseGivesTheOthersLargerSharesAndLeavesTheReleasedOne) {
  this->Make(700);
  std::vector<Handle> hs = {this->Get(), this->Get(), this->Get()};
  hs[1].release();
  // Releasing the middle member splits 700 between two; the released one keeps its 233.
  EXPECT_EQ(this->Allowances(hs), (std::vector<int64_t>{350, 233, 350}));
  EXPECT_EQ(this->pool->Len(), 2);
  // hs[0] leaves while hs[2] remains, so hs[0] keeps 350 and hs[2] alone gets 700 before its own
  // release.
  hs[0].release();
  hs[2].release();
  // The last member out keeps the whole total; nothing is re-divided.
  EXPECT_EQ(this->Allowances(hs), (std::vector<int64_t>{350, 233, 700}));
  EXPECT_EQ(this->pool->Len(), 0);
}

TYPED_TEST(PoolTest, ReleasingTwiceRemovesNothingMore) {
  this->Make(700);
  EXPECT_EQ(this->pool->Len(), 0);
  std::vector<Handle> hs = {this->Get(), this->Get()};
  hs[0].release();
  EXPECT_EQ(this->pool->Len(), 1);
  // A second release of the same member changes neither the count nor any share.
  hs[0].release();
  EXPECT_EQ(this->pool->Len(), 1);
  EXPECT_EQ(this->Allowances(hs), (std::vector<int64_t>{350, 700}));
  // The released hs[0] still holds 350; the new member and hs[1] split 700.
  hs.push_back(this->Get());
  EXPECT_EQ(this->Allowances(hs), (std::vector<int64_t>{350, 350, 350}));
  hs[0].release();
  EXPECT_EQ(this->pool->Len(), 2);
}

TYPED_TEST(PoolTest, OddTotals) {
  struct Case {
    int32_t maxRate;
    int64_t share;  // of each of three members
  };
  // Division truncates toward zero: 2 / 3 is 0, -700 / 3 is -233, INT32_MIN / 3 is -715827882 and
  // INT32_MAX / 3 is 715827882.
  for (Case c : {Case{2, 0}, Case{-700, -233}, Case{0, 0}, Case{INT32_MIN, -715827882}, Case{INT32_MAX, 715827882}}) {
    this->Make(c.maxRate);
    std::vector<Handle> hs = {this->Get(), this->Get(), this->Get()};
    EXPECT_EQ(this->Allowances(hs), std::vector<int64_t>(3, c.share)) << c.maxRate;
  }
}

TYPED_TEST(PoolTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kGets = 40, kReleased = 10;
  this->Make(1'000'000);
  std::vector<std::vector<Handle>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own vector, so the pool is the only state the threads share.
    threads.emplace_back([this, &mine = got[t]] {
      for (int i = 0; i < kGets; ++i) mine.push_back(this->Get());
      for (int i = 0; i < kReleased; ++i) {
        mine[i].release();
        if (i % 3 == 0) mine[i].release();  // a second call removes nothing
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread keeps 30 members, 240 in all, so with one-second batches every kept member gets
  // 1000000 / 240 = 4166.
  constexpr int kLeft = kThreads * (kGets - kReleased);
  EXPECT_EQ(this->pool->Len(), kLeft);
  for (const auto& mine : got) {
    for (int i = kReleased; i < kGets; ++i) EXPECT_EQ(mine[i].allowance(), 1'000'000 / kLeft);
  }
}

TEST(Pools, AreIndependent) {
  auto rpool = NewReaderPool(700, Second);
  auto wpool = NewWriterPool(700, Second);
  Handle r1 = ReaderKind::Get(*rpool);
  Handle w1 = WriterKind::Get(*wpool);
  Handle r2 = ReaderKind::Get(*rpool);
  // Two readers split 700, while the writer pool's sole member keeps all of it.
  EXPECT_EQ(r1.allowance(), 350);
  EXPECT_EQ(w1.allowance(), 700);
  Handle w2 = WriterKind::Get(*wpool);
  Handle w3 = WriterKind::Get(*wpool);
  // Releasing a writer re-divides only the writer pool: w1 goes from 233 to 350 and the readers
  // stay at 350.
  w2.release();
  EXPECT_EQ(r1.allowance(), 350);
  EXPECT_EQ(r2.allowance(), 350);
  EXPECT_EQ(w1.allowance(), 350);
  EXPECT_EQ(rpool->Len(), 2);
  EXPECT_EQ(wpool->Len(), 2);
}

// The allowance of each connection for a rate option (units of 1024 bytes
// per second) and a number of open connections, with 10 ms batches.
struct AllowanceCase {
  int32_t rate;
  int members;
  int64_t allowance;
};

class PoolAllowanceTest : public ::testing::TestWithParam<AllowanceCase> {};

TEST_P(PoolAllowanceTest, PerConnection) {
  const auto& c = GetParam();
  // The rate is in KiB per second, so the total is rate * 1024 bytes, divided by the members and
  // then by 100 batches: 1024 / 3 = 341 gives 3, and 1024 / 11 = 93 gives 0.
  auto pool = NewReaderPool(c.rate * 1024, kBatch);
  std::vector<Handle> hs;
  for (int i = 0; i < c.members; ++i) hs.push_back(ReaderKind::Get(*pool));
  for (const auto& h : hs) ASSERT_EQ(h.allowance(), c.allowance);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolAllowanceTest,
                         ::testing::Values(AllowanceCase{1, 1, 10}, AllowanceCase{1, 3, 3}, AllowanceCase{1, 10, 1},
                                           AllowanceCase{1, 11, 0}, AllowanceCase{100, 1, 1024},
                                           AllowanceCase{100, 1024, 1}, AllowanceCase{100, 1025, 0},
                                           AllowanceCase{3200, 1, 32768}),
                         [](const auto& i) {
                           // Names are built from both fields, such as Rate1Members3, so each case
                           // gets a distinct one.
                           return "Rate" + std::to_string(i.param.rate) + "Members" + std::to_string(i.param.members);
                         });

TEST(Pools, ReleaseKeepsThePoolAlive) {
  std::function<void()> release;
  std::shared_ptr<Reader> reader;
  {
    auto pool = NewReaderPool(700, Second);
    auto got = pool->Get(std::make_shared<FakeReader>());
    reader = got.reader;
    release = got.release;
  }
  // The pool's own shared_ptr is gone when release runs; the reader, released as the last member,
  // keeps the full 700.
  release();  // the pool is still there for it
  EXPECT_EQ(dynamic_cast<throttledReader*>(reader.get())->limiter.maxPerBatch.load(), 700);
}

}  // namespace
}  // namespace treacle::iocontrol
