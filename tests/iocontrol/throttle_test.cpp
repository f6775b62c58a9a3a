#include "iocontrol/throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/iocontrol/fakes.h"

namespace treacle::iocontrol {
namespace {

using testing::Call;
using testing::FakeReader;
using testing::FakeWriter;
using testing::StepClock;

constexpr Duration kBatch = 10 * Millisecond;
constexpr Duration ms = Millisecond;
constexpr int32_t kOneKiBPerBatch = 102400;

// A throttled reader over a fake source, on a clock of its own.
struct ReaderRig {
  explicit ReaderRig(int32_t perSec)
      : clk(std::make_shared<StepClock>()),
        src(std::make_shared<FakeReader>(clk.get())),
        r(src, perSec, kBatch, clk) {}

  // One Read of `len` bytes: its result and the elapsed time when it returned.
  struct Got {
    size_t n;
    Error err;
    Duration at;
  };
  Got Read(size_t len) {
    std::vector<uint8_t> buf(len);
    IOResult res = r.Read(buf);
    return {res.n, res.err, clk->Elapsed()};
  }

  std::shared_ptr<StepClock> clk;
  std::shared_ptr<FakeReader> src;
  throttledReader r;
};

TEST(ThrottledReader, BigReadsMoveOneAllowancePerBatch) {
  ReaderRig rig(kOneKiBPerBatch);
  // The first Read ends a batch that began long ago: no wait.
  auto first = rig.Read(32768);
  EXPECT_EQ(first.n, 1024u);
  EXPECT_TRUE(first.err.ok());
  EXPECT_EQ(first.at, 0);
  auto second = rig.Read(32768);
  EXPECT_EQ(second.n, 1024u);
  EXPECT_EQ(second.at, 10 * ms);
  auto third = rig.Read(32768);
  EXPECT_EQ(third.n, 1024u);
  EXPECT_EQ(third.at, 20 * ms);
  // The source is read at once in every batch, asked only for the allowance.
  EXPECT_EQ(rig.src->calls, (std::vector<Call>{{1024, 0}, {1024, 0}, {1024, 10 * ms}}));
  // What moved in a batch that ended is not counted.
  EXPECT_EQ(rig.r.limiter.batchDone, 0);
}

struct FitCase {
  const char* name;
  size_t len;
  IOResult source;  // what the source reports
};

class ReadFitsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ReadFitsTest, GoesWholeToTheSourceAndIsCountedWithoutWaiting) {
  const auto& c = GetParam();
  ReaderRig rig(kOneKiBPerBatch);
  rig.r.limiter.Did(24);  // 1000 bytes left
  rig.src->script = {c.source};
  auto got = rig.Read(c.len);
  EXPECT_EQ(got.n, c.source.n);
  EXPECT_TRUE(got.err == c.source.err);
  EXPECT_EQ(rig.src->calls, (std::vector<Call>{{c.len, 0}}));
  EXPECT_EQ(rig.r.limiter.batchDone, 24 + static_cast<int64_t>(c.source.n));
  EXPECT_EQ(rig.clk->nows + rig.clk->sleeps, 0) << "a request that fits reads no clock";
}

INSTANTIATE_TEST_SUITE_P(Results, ReadFitsTest,
                         ::testing::Values(FitCase{"Whole", 1000, {1000, {}}}, FitCase{"Short", 1000, {300, {}}},
                                           FitCase{"DataWithEnd", 500, {200, ErrEOF}},
                                           FitCase{"NothingAndEnd", 500, {0, ErrEOF}},
                                           FitCase{"DataWithError", 800, {800, ErrUnexpectedEOF}}),
                         [](const auto& i) { return i.param.name; });

TEST(ThrottledReader, ExactFitAlternatesFullAndEmptyReads) {
  ReaderRig rig(kOneKiBPerBatch);
  std::vector<std::pair<size_t, Duration>> got;
  for (int i = 0; i < 5; ++i) {
    auto g = rig.Read(1024);
    EXPECT_TRUE(g.err.ok());
    got.push_back({g.n, g.at});
  }
  // The full read uses up the batch; the empty one ends it without asking
  // the source (the first batch began long ago, so its end costs no wait).
  EXPECT_EQ(got, (std::vector<std::pair<size_t, Duration>>{{1024, 0}, {0, 0}, {1024, 0}, {0, 10 * ms}, {1024, 10 * ms}}));
  EXPECT_EQ(rig.src->calls.size(), 3u);
}

class ZeroAllowanceTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ZeroAllowanceTest, ReadsReturnNothingOncePerBatchWithoutTheSource) {
  ReaderRig rig(GetParam());
  for (Duration want : {0 * ms, 10 * ms, 20 * ms}) {
    auto g = rig.Read(32768);
    EXPECT_EQ(g.n, 0u);
    EXPECT_TRUE(g.err.ok());
    EXPECT_EQ(g.at, want);
  }
  EXPECT_TRUE(rig.src->calls.empty());
  // An empty buffer always fits, whatever the allowance.
  auto empty = rig.Read(0);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.at, 20 * ms);
  EXPECT_EQ(rig.src->calls, (std::vector<Call>{{0, 20 * ms}}));
}

INSTANTIATE_TEST_SUITE_P(Allowances, ZeroAllowanceTest, ::testing::Values(0, 99, -100, INT32_MIN));

TEST(ThrottledReader, ErrorOfARequestThatDidNotFitComesAfterTheWait) {
  ReaderRig rig(kOneKiBPerBatch);
  (void)rig.Read(1024);  // uses up the first batch
  rig.src->script = {{100, ErrEOF}};
  auto empty = rig.Read(2048);  // nothing left: no source call, batch ends at once
  EXPECT_EQ(empty.n, 0u);
  auto last = rig.Read(2048);  // asks for 1024, gets 100 and the end of the stream
  EXPECT_EQ(last.n, 100u);
  EXPECT_TRUE(last.err == ErrEOF);
  EXPECT_EQ(last.at, 10 * ms) << "returned only after the batch wait";
  EXPECT_EQ(rig.src->calls.back(), (Call{1024, 0}));
  EXPECT_EQ(rig.r.limiter.batchDone, 0);
}

TEST(ThrottledReader, IdleStreamMovesWhatTheOldBatchLeftWithoutWaiting) {
  ReaderRig rig(kOneKiBPerBatch);
  (void)rig.Read(32768);  // batch begins at 0
  (void)rig.Read(600);    // fits: 424 left
  rig.clk->Advance(50 * ms);
  auto g = rig.Read(32768);
  EXPECT_EQ(g.n, 424u);
  EXPECT_EQ(g.at, 50 * ms);
  EXPECT_TRUE(rig.r.limiter.lastBatch.Equal(rig.clk->Start().Add(50 * ms)));
}

TEST(ThrottledReader, SetRateReachesTheNextRead) {
  ReaderRig rig(0);
  EXPECT_EQ(rig.Read(4096).n, 0u);
  rig.r.SetRate(kOneKiBPerBatch);
  EXPECT_EQ(rig.Read(4096).n, 1024u);
  EXPECT_EQ(rig.r.limiter.limitPerSec, 0);
}

// A throttled writer over a fake sink, on a clock of its own.
struct WriterRig {
  explicit WriterRig(int32_t perSec)
      : clk(std::make_shared<StepClock>()),
        dst(std::make_shared<FakeWriter>(clk.get())),
        w(dst, perSec, kBatch, clk) {}

  IOResult Write(size_t len) {
    std::vector<uint8_t> buf(len, 'w');
    return w.Write(buf);
  }

  std::shared_ptr<StepClock> clk;
  std::shared_ptr<FakeWriter> dst;
  throttledWriter w;
};

TEST(ThrottledWriter, FourKiBInOneKiBBatches) {
  WriterRig rig(kOneKiBPerBatch);
  IOResult first = rig.Write(4096);
  EXPECT_EQ(first.n, 4096u);
  EXPECT_TRUE(first.err.ok());
  EXPECT_EQ(rig.clk->Elapsed(), 20 * ms);
  EXPECT_EQ(rig.dst->calls, (std::vector<Call>{{1024, 0}, {1024, 0}, {1024, 10 * ms}, {1024, 20 * ms}}));
  // The last chunk fitted and was counted: the batch is used up, so the next
  // Write begins with an empty write and waits for the batch to end.
  EXPECT_EQ(rig.w.limiter.batchDone, 1024);
  rig.dst->calls.clear();
  IOResult second = rig.Write(4096);
  EXPECT_EQ(second.n, 4096u);
  EXPECT_EQ(rig.clk->Elapsed(), 60 * ms);
  EXPECT_EQ(rig.dst->calls,
            (std::vector<Call>{{0, 20 * ms}, {1024, 30 * ms}, {1024, 40 * ms}, {1024, 50 * ms}, {1024, 60 * ms}}));
  EXPECT_EQ(rig.dst->total, 8192u);
}

class EmptyWriteTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(EmptyWriteTest, GoesToTheSinkOnceWithoutWaiting) {
  WriterRig rig(GetParam());
  IOResult got = rig.Write(0);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(rig.dst->calls, (std::vector<Call>{{0, 0}}));
  EXPECT_EQ(rig.clk->nows + rig.clk->sleeps, 0);
}

INSTANTIATE_TEST_SUITE_P(Allowances, EmptyWriteTest, ::testing::Values(kOneKiBPerBatch, 0, -100));

TEST(ThrottledWriter, ZeroAllowanceWritesEmptyOncePerBatchUntilSetRate) {
  WriterRig rig(0);
  // The rate arrives during the fourth empty write, as from another thread.
  rig.dst->after = [&](size_t call) {
    if (call == 3) rig.w.SetRate(51200);  // 512 bytes per batch
  };
  IOResult got = rig.Write(1200);
  EXPECT_EQ(got.n, 1200u);
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(rig.dst->calls, (std::vector<Call>{{0, 0},
                                               {0, 0},
                                               {0, 10 * ms},
                                               {0, 20 * ms},
                                               {512, 30 * ms},
                                               {512, 40 * ms},
                                               {176, 50 * ms}}));
}

TEST(ThrottledWriter, FailingChunkReturnsAtOnce) {
  WriterRig rig(kOneKiBPerBatch);
  rig.dst->failAt = 2;
  rig.dst->failN = 100;
  rig.dst->failErr = Error::New("broken pipe");
  IOResult got = rig.Write(4096);
  EXPECT_EQ(got.n, 2048u + 100u);
  EXPECT_TRUE(got.err == rig.dst->failErr);
  EXPECT_EQ(rig.clk->Elapsed(), 10 * ms) << "no batch wait after the failure";
  EXPECT_EQ(rig.dst->calls.size(), 3u);
}

TEST(ThrottledWriter, FailingLastChunkIsCounted) {
  WriterRig rig(kOneKiBPerBatch);
  rig.dst->failAt = 0;
  rig.dst->failN = 300;
  rig.dst->failErr = Error::New("reset");
  IOResult got = rig.Write(500);
  EXPECT_EQ(got.n, 300u);
  EXPECT_TRUE(got.err == rig.dst->failErr);
  EXPECT_EQ(rig.w.limiter.batchDone, 300);
}

TEST(ThrottledWriter, ChunkTakenInPartGoesOnFromTheFirstByteNotWritten) {
  WriterRig rig(kOneKiBPerBatch);
  rig.dst->accept = 700;
  IOResult got = rig.Write(2048);
  EXPECT_EQ(got.n, 2048u);
  EXPECT_TRUE(got.err.ok());
  // 700 of each 1024-byte chunk is taken; each next pass goes on after it,
  // and the 648 bytes left fit into the third batch.
  EXPECT_EQ(rig.dst->calls, (std::vector<Call>{{1024, 0}, {1024, 0}, {648, 10 * ms}}));
  EXPECT_EQ(rig.dst->total, 2048u);
}

TEST(ThrottledWriter, SetRateDuringABatch) {
  WriterRig rig(kOneKiBPerBatch);
  (void)rig.Write(1000);
  rig.w.SetRate(204800);
  (void)rig.Write(1000);  // 2048 - 1000 left: fits
  EXPECT_EQ(rig.clk->Elapsed(), 0);
  rig.w.SetRate(51200);  // 512, below the 2000 counted
  EXPECT_EQ(rig.w.limiter.CanDo(), 0);
  (void)rig.Write(100);
  EXPECT_EQ(rig.dst->calls.back(), (Call{100, 0}));
  EXPECT_EQ(rig.dst->calls[2], (Call{0, 0})) << "nothing more in the batch that was lowered";
}

TEST(Throttled, FactoriesBuildOnARealClock) {
  auto src = std::make_shared<FakeReader>();
  auto dst = std::make_shared<FakeWriter>();
  std::shared_ptr<ThrottlerReader> r = ThrottledReader(src, kOneKiBPerBatch, kBatch);
  std::shared_ptr<ThrottlerWriter> w = ThrottledWriter(dst, kOneKiBPerBatch, kBatch);
  auto* tr = dynamic_cast<throttledReader*>(r.get());
  auto* tw = dynamic_cast<throttledWriter*>(w.get());
  ASSERT_NE(tr, nullptr);
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(tr->wrap, src);
  EXPECT_EQ(tw->wrap, dst);
  EXPECT_NE(dynamic_cast<clock::clock*>(tr->limiter.time.get()), nullptr);
  EXPECT_NE(dynamic_cast<clock::clock*>(tw->limiter.time.get()), nullptr);
  EXPECT_EQ(tr->limiter.maxPerBatch.load(), 1024);
  EXPECT_EQ(tw->limiter.maxPerBatch.load(), 1024);
}

TEST(Throttled, RealClockWaitsAtLeastOneBatchPerRead) {
  auto src = std::make_shared<FakeReader>();
  std::shared_ptr<ThrottlerReader> r = ThrottledReader(src, kOneKiBPerBatch, kBatch);
  std::vector<uint8_t> buf(32768);
  const Time start = Now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r->Read(buf).n, 1024u);
  // The first batch is free; the second and third each wait one batch length.
  EXPECT_GE(Since(start), 2 * kBatch);
}

}  // namespace
}  // namespace treacle::iocontrol
