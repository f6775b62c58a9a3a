// The delayed and throttled outgoing connection, in-process over loopback.

#include "conn.h"

#include <gtest/gtest.h>

#include "options.h"
#include "platform/net.h"

namespace treacle {
namespace {

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // latency and the two pools are shared state outside the fixture, so each is set anew here and
    // latency is zeroed again in TearDown; otherwise one test's 50 ms would slow the next.
    latency = 0;
    // TotalRate(100) is 102400 bytes per second, and split into 10 ms batches that gives a single
    // connection 1024 bytes per batch.
    rpool = iocontrol::NewReaderPool(TotalRate(100), 10 * Millisecond);
    wpool = iocontrol::NewWriterPool(TotalRate(100), 10 * Millisecond);
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener = std::move(*l);
    port = std::to_string(listener->Address()->port);
  }
  void TearDown() override { latency = 0; }

  // Dials through the proxy's dial and accepts the far end.
  std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Open(const std::string& host = "127.0.0.1") {
    // The empty braces are a default context. The destination is the fixture's own listener, so
    // the next Accept returns the far end.
    auto c = dial({}, "tcp", host + ":" + port);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    auto far = listener->Accept();
    EXPECT_TRUE(far.has_value());
    // A side that failed comes back as a null pointer, after the expectations above have recorded
    // the failure.
    return {c ? *c : nullptr, far ? *far : nullptr};
  }

  std::unique_ptr<TCPListener> listener;
  std::string port;
};

// One connection is opened first, so the pool counts start at 1; a failed dial that registered
// anything would raise them to 2.
TEST_F(ConnTest, FailedDialRegistersNothingAndKeepsTheError) {
  auto [open, far] = Open();
  // The listener is a temporary destroyed at the end of this statement, so nothing listens on that
  // port when it is dialled below.
  std::string closed = std::to_string(Listen("tcp", "127.0.0.1:0").value()->Address()->port);
  auto c = dial({}, "tcp", "127.0.0.1:" + closed);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
  EXPECT_EQ(rpool->Len(), 1);
  EXPECT_EQ(wpool->Len(), 1);
}

TEST_F(ConnTest, DialRegistersAndCloseReleases) {
  auto [a, farA] = Open();
  EXPECT_EQ(rpool->Len(), 1);
  EXPECT_EQ(wpool->Len(), 1);
  // Any network text, and the hosts that stand for the local system.
  std::vector<std::shared_ptr<Conn>> more;
  for (std::string host : {"", "0.0.0.0", "[::]"}) {
    auto c = dial({}, "udp", host + ":" + port);
    ASSERT_TRUE(c.has_value()) << host << ": " << c.error().message();
    EXPECT_EQ(std::dynamic_pointer_cast<const TCPAddr>((*c)->RemoteAddr())->String(), "127.0.0.1:" + port);
    ASSERT_TRUE(listener->Accept().has_value());
    more.push_back(*c);
  }
  // One from Open plus three from the loop.
  EXPECT_EQ(rpool->Len(), 4);
  EXPECT_EQ(wpool->Len(), 4);
  // A successful Close returns an empty error, and each one takes its connection out of both
  // pools.
  for (auto& c : more) EXPECT_FALSE(c->Close());
  EXPECT_EQ(rpool->Len(), 1);
  EXPECT_EQ(wpool->Len(), 1);
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(rpool->Len(), 0);
  EXPECT_EQ(wpool->Len(), 0);
  // A second close releases nothing more and reports the raw close's error.
  EXPECT_TRUE(a->Close() == ErrClosed);
  EXPECT_EQ(rpool->Len(), 0);
}

TEST_F(ConnTest, LocalAddrIsTheRawConnections) {
  auto [c, far] = Open();
  auto local = std::dynamic_pointer_cast<const TCPAddr>(c->LocalAddr());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->String(), far->RemoteAddr()->String());
  EXPECT_EQ(c->RemoteAddr()->String(), far->LocalAddr()->String());
  EXPECT_EQ(dynamic_cast<CloseWriter*>(c.get()), nullptr) << "the degraded connection offers no half-close";
}

TEST_F(ConnTest, EveryReadAndWritePausesFirst) {
  latency = 50 * Millisecond;
  auto [c, far] = Open();
  ASSERT_FALSE(far->Write(AsBytes("waiting")).err);
  // The short sleep lets the bytes arrive before Read starts, so any delay measured below comes
  // from the latency alone.
  Sleep(5 * Millisecond);

  Time start = Now();
  uint8_t buf[7];
  IOResult r = c->Read(buf);
  EXPECT_GE(Since(start), 50 * Millisecond) << "data already waiting still waits for the latency";
  EXPECT_FALSE(r.err);
  EXPECT_GT(r.n, 0u);

  start = Now();
  // An empty write returns 0 bytes and no error but still takes the full pause.
  IOResult w = c->Write({});
  EXPECT_GE(Since(start), 50 * Millisecond) << "an empty write pauses too";
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err);

  start = Now();
  ASSERT_FALSE(c->Write(AsBytes("x")).err);
  EXPECT_GE(Since(start), 50 * Millisecond);
  uint8_t one;
  // Reading the byte at the far end shows the paused write was actually sent.
  ASSERT_FALSE(ReadFull(*far, {&one, 1}).err);
  EXPECT_EQ(one, 'x');
}

TEST_F(ConnTest, ReadAfterClosePausesThenFails) {
  latency = 20 * Millisecond;
  auto [c, far] = Open();
  EXPECT_FALSE(c->Close());
  Time start = Now();
  uint8_t buf[16];  // fits the allowance of 1024 bytes per batch
  IOResult r = c->Read(buf);
  EXPECT_GE(Since(start), 20 * Millisecond);
  EXPECT_TRUE(r.err == ErrClosed) << r.err.message();
}

// With a total of 0 every batch allows 0 bytes, so Read returns 0 with no error and leaves the
// waiting bytes unread; three rounds show this does not change.
TEST_F(ConnTest, ZeroAllowanceMovesNothingWithoutTouchingTheConnection) {
  rpool = iocontrol::NewReaderPool(TotalRate(0), 10 * Millisecond);
  wpool = iocontrol::NewWriterPool(TotalRate(0), 10 * Millisecond);
  auto [c, far] = Open();
  ASSERT_FALSE(far->Write(AsBytes("data")).err);
  uint8_t buf[4];
  for (int i = 0; i < 3; ++i) {
    IOResult r = c->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
  }
}

// A relay thread still reading a closed connection must end, also when its
// allowance is 0 and the throttle never asks the raw connection.
TEST_F(ConnTest, ReadAtZeroAllowanceAfterCloseFails) {
  // Both pools are rebuilt with a total of 0 before Open, so the connection is registered with a
  // zero allowance from the start.
  rpool = iocontrol::NewReaderPool(TotalRate(0), 10 * Millisecond);
  wpool = iocontrol::NewWriterPool(TotalRate(0), 10 * Millisecond);
  auto [c, far] = Open();
  EXPECT_FALSE(c->Close());
  uint8_t buf[4];
  IOResult r = c->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err == ErrClosed) << r.err.message();
  IOResult w = c->Write(AsBytes("data"));
  EXPECT_TRUE(w.err == ErrClosed) << w.err.message();
}

// TotalRate multiplies by 1024 and saturates at the 32-bit limits: 2097152 * 1024 is 2^31, one
// past the largest int, so it becomes 2147483647, while -2097152 * 1024 is exactly the smallest
// int and stays.
TEST(TotalRate, ClampedInsteadOfWrapping) {
  EXPECT_EQ(TotalRate(100), 102400);
  EXPECT_EQ(TotalRate(1), 1024);
  EXPECT_EQ(TotalRate(0), 0);
  EXPECT_EQ(TotalRate(-1), -1024);
  EXPECT_EQ(TotalRate(2097151), 2147482624);
  EXPECT_EQ(TotalRate(2097152), 2147483647) << "would wrap to the most negative total";
  EXPECT_EQ(TotalRate(4194304), 2147483647) << "would wrap to nothing";
  EXPECT_EQ(TotalRate(2147483647), 2147483647);
  EXPECT_EQ(TotalRate(-2097152), -2147483647 - 1);
  EXPECT_EQ(TotalRate(-2097153), -2147483647 - 1);
}

// ParseDecimal takes an optional sign and decimal digits, leading zeros included, within 32-bit
// range; whitespace, prefixes, separators, fractions, suffixes and out-of-range values give no
// value.
TEST(ParseDecimal, Forms) {
  EXPECT_EQ(ParseDecimal("+100"), 100);
  EXPECT_EQ(ParseDecimal("0100"), 100);
  EXPECT_EQ(ParseDecimal("-20"), -20);
  EXPECT_EQ(ParseDecimal("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimal("-2147483648"), -2147483647 - 1);
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "1.5", "10k", " 5", "5 ", "0x10", "1_000",
                          "99999999999999999999"})
    EXPECT_FALSE(ParseDecimal(bad).has_value()) << bad;
}

}  // namespace
}  // namespace treacle
