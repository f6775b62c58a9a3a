/*
 * Exercises the TCP layer over loopback. The helpers listen on a free port, dial it and accept,
 * which gives each test a connected pair. The tests pin down the exact error texts for refused
 * dials, failed lookups and busy ports, and how SplitHostPort and TCPAddr treat IPv6 brackets.
 * They also check that Dial treats an empty or unspecified host as the local machine, and that
 * Close wakes a blocked Accept, Read or Write with ErrClosed.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/errno_text.h"
#include "platform/format.h"
#include "platform/queue.h"
#include "platform/thread.h"

namespace treacle {
namespace {

// A failure is recorded as a test failure and returns nullptr instead of ending the test.
std::unique_ptr<TCPListener> MustListen(const char* addr = "127.0.0.1:0") {
  auto l = Listen("tcp", addr);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? std::move(*l) : nullptr;
}

// Reads back the bound address so tests learn which port the system chose for port 0.
int PortOf(const TCPListener& l) { return l.Address()->port; }

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A connected pair: the dialled side and the accepted side.
struct Pair {
  // The pair owns the listener, so it lives as long as the pair.
  std::unique_ptr<TCPListener> listener;
  std::shared_ptr<Conn> client, server;
};

// Dial and Accept run in turn on one thread; this works because a loopback connect completes
// against the listen queue before Accept is called.
Pair Connect(const char* listenAddr = "127.0.0.1:0", std::string dialHost = "127.0.0.1") {
  Pair p;
  p.listener = MustListen(listenAddr);
  auto c = Dial("tcp", dialHost + ":" + std::to_string(PortOf(*p.listener)));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value());
  p.client = *c;
  p.server = *s;
  return p;
}

// Errno texts are expected in lower case; for an errno with no fixed text, only the first letter
// is checked.
TEST(Errno, LowerCaseTexts) {
  EXPECT_EQ(ErrnoText(ENETUNREACH), "network is unreachable");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  std::string other = ErrnoText(EROFS);
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(other[0] >= 'a' && other[0] <= 'z') << other;
}

// Brackets mark an IPv6 host and are removed. An unbracketed host with several colons fails, and
// so does a bracketed host with no port.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"127.0.0.1:80", "127.0.0.1", "80"}, {"[::1]:443", "::1", "443"}, {":53", "", "53"},
            {"example.com:8080", "example.com", "8080"}, {"[::]:1", "::", "1"}};
  for (const auto& c : ok) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(SplitHostPort("nocolon").error().message(), "address nocolon: missing port in address");
  EXPECT_EQ(SplitHostPort("::1:80").error().message(), "address ::1:80: too many colons in address");
  EXPECT_FALSE(SplitHostPort("[::1]").has_value());
}

TEST(TCPAddr, TextForm) {
  EXPECT_EQ(TCPAddr(IP::V4(127, 0, 0, 1), 1080).String(), "127.0.0.1:1080");
  EXPECT_EQ(TCPAddr(*IP::Parse("fd00::1"), 443).String(), "[fd00::1]:443");
  EXPECT_EQ(TCPAddr(IP::V4Mapped(10, 1, 2, 3), 9).String(), "10.1.2.3:9");
}

// Closing the listener frees the port, so the dial is refused; the error carries both the text and
// the ECONNREFUSED code.
TEST(Dial, RefusedText) {
  auto l = MustListen();
  int port = PortOf(*l);
  l.reset();  // nothing listens there any more
  auto c = Dial("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(c.error().code(), ECONNREFUSED);
}

// The accept loop's decision to pause rests on the errno the error carries,
// never on its words.
TEST(Accept, TemporaryFailuresAreKnownByTheirCode) {
  // EMFILE and ErrNoMemory count as temporary; the same words with no errno, EBADF and ErrClosed
  // do not.
  EXPECT_TRUE(IsTemporaryAcceptError(ErrnoErrorf(EMFILE, "accept tcp 127.0.0.1:1: accept4: too many open files")));
  EXPECT_TRUE(IsTemporaryAcceptError(ErrNoMemory));
  EXPECT_FALSE(IsTemporaryAcceptError(Error::New("accept tcp 127.0.0.1:1: accept4: too many open files")));
  EXPECT_FALSE(IsTemporaryAcceptError(ErrnoErrorf(EBADF, "accept tcp 127.0.0.1:1: accept4: bad file descriptor")));
  EXPECT_FALSE(IsTemporaryAcceptError(ErrClosed));
}

TEST(Dial, LocalSystemStandsInForEmptyAndUnspecifiedHosts) {
  auto l = MustListen();
  std::string port = std::to_string(PortOf(*l));
  for (std::string addr : {":" + port, "0.0.0.0:" + port, "[::]:" + port}) {
    auto c = Dial("tcp", addr);
    ASSERT_TRUE(c.has_value()) << addr << ": " << c.error().message();
    auto remote = std::dynamic_pointer_cast<const TCPAddr>((*c)->RemoteAddr());
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->String(), "127.0.0.1:" + port);
    auto accepted = l->Accept();
    ASSERT_TRUE(accepted.has_value());
  }
}

// Dial does not check the network text, so "udp" still connects to a TCP listener.
TEST(Dial, AnyNetworkTextIsTCP) {
  auto l = MustListen();
  auto c = Dial("udp", "127.0.0.1:" + std::to_string(PortOf(*l)));
  EXPECT_TRUE(c.has_value());
}

// A label longer than 63 characters cannot be resolved, and ".invalid" is a reserved name, so this
// lookup always fails.
TEST(Lookup, FailuresNameTheHost) {
  std::string longLabel = std::string(64, 'a') + ".invalid";
  auto r = LookupIP(longLabel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lookup " + longLabel + ": no such host");

  // A zero byte must not shorten the name to "localhost".
  std::string withZero("localhost\0.evil", 15);
  auto z = LookupIP(withZero);
  ASSERT_FALSE(z.has_value());
  EXPECT_NE(z.error().message().find("no such host"), std::string::npos);

  auto d = Dial("tcp", longLabel + ":80");
  ASSERT_FALSE(d.has_value());
  // Dial puts its own "dial tcp: " before the lookup error.
  EXPECT_EQ(d.error().message(), "dial tcp: lookup " + longLabel + ": no such host");
}

TEST(Lookup, LiteralsStandForThemselves) {
  auto v4 = LookupIP("192.0.2.7");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->front(), IP::V4(192, 0, 2, 7));
  auto v6 = LookupIP("fd00::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->front().String(), "fd00::1");
  auto local = LookupIP("localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->empty());
}

TEST(Listen, AddressInUseText) {
  auto l = MustListen();
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(*l));
  auto again = Listen("tcp", addr);
  ASSERT_FALSE(again.has_value());
  // A second listen on a bound port fails with the bind text.
  EXPECT_EQ(again.error().message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(Listen, EmptyHostAcceptsLoopback) {
  auto p = Connect(":0");
  auto local = std::dynamic_pointer_cast<const TCPAddr>(p.client->LocalAddr());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip.String(), "127.0.0.1");
}

TEST(Listen, BadAddresses) {
  EXPECT_FALSE(Listen("tcp", "127.0.0.1").has_value());
  // A port above 65535 is rejected.
  EXPECT_FALSE(Listen("tcp", "127.0.0.1:99999").has_value());
  EXPECT_FALSE(Listen("tcp", "198.51.100.7:0").has_value()) << "not an address of this machine";
}

TEST(Listener, CloseWakesAccept) {
  auto l = MustListen();
  // A queue of one lets the accept thread hand back its error without any shared variable.
  BoundedQueue<Error> result(1);
  std::thread t([&] {
    auto c = l->Accept();
    result.Post(c ? Error() : c.error());
  });
  // The pause gives the thread time to block in Accept before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(result.Take() == ErrClosed);
  t.join();
  // A second Close reports ErrClosed.
  EXPECT_TRUE(l->Close() == ErrClosed);
}

TEST(TCPConn, ExchangeAndAddresses) {
  auto p = Connect();
  IOResult w = p.client->Write(AsBytes("ping"));
  ASSERT_FALSE(w.err);
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(*p.server, buf).err);
  EXPECT_EQ(Str(buf), "ping");
  // Each side's local address equals the other side's remote address.
  EXPECT_EQ(p.client->LocalAddr()->String(), p.server->RemoteAddr()->String());
  EXPECT_EQ(p.client->RemoteAddr()->String(), p.server->LocalAddr()->String());
  // An empty read or write moves nothing and reports nothing.
  EXPECT_FALSE(p.client->Write({}).err);
  EXPECT_FALSE(p.server->Read({}).err);
}

TEST(TCPConn, CloseWriteIsAHalfClose) {
  auto p = Connect();
  auto* cw = dynamic_cast<CloseWriter*>(p.client.get());
  ASSERT_NE(cw, nullptr);
  ASSERT_FALSE(cw->CloseWrite());
  uint8_t b;
  // After CloseWrite the server reads end of stream, but the other direction stays open.
  EXPECT_TRUE(p.server->Read({&b, 1}).err == ErrEOF);
  ASSERT_FALSE(p.server->Write(AsBytes("back")).err) << "the other direction still works";
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(*p.client, buf).err);
  EXPECT_EQ(Str(buf), "back");
}

TEST(TCPConn, WriteToClosedPeerIsAnErrorNotASignal) {
  auto p = Connect();
  EXPECT_FALSE(p.server->Close());
  p.server.reset();
  std::string chunk(64 * 1024, 'x');
  Error err;
  // Writes go on until the closed peer resets the connection; 100 writes of 64 KiB give the reset
  // time to arrive, and it must come back as an error rather than a signal that ends the process.
  for (int i = 0; i < 100 && !err; ++i) err = p.client->Write(AsBytes(chunk)).err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("write tcp "), std::string::npos) << err.message();
}

TEST(TCPConn, CallsAfterCloseFail) {
  auto p = Connect();
  EXPECT_FALSE(p.client->Close());
  uint8_t b;
  EXPECT_TRUE(p.client->Read({&b, 1}).err == ErrClosed);
  EXPECT_TRUE(p.client->Write(AsBytes("x")).err == ErrClosed);
  EXPECT_TRUE(p.client->Close() == ErrClosed);
  EXPECT_TRUE(p.server->Read({&b, 1}).err == ErrEOF) << "the peer sees the close as end of stream";
}

// A thread blocked in Read is woken by Close with the closed error, and the
// descriptor stays ours while it still holds the connection: a connection
// opened right after the close never hands its bytes to the old reader.
TEST(TCPConn, CloseWakesBlockedReadWithoutReusingTheDescriptor) {
  // Twenty rounds give a reused descriptor many chances to show up.
  for (int round = 0; round < 20; ++round) {
    auto p = Connect();
    BoundedQueue<IOResult> result(1);
    std::shared_ptr<Conn> held = p.client;
    std::thread reader([held, &result] {
      uint8_t buf[64];
      result.Post(held->Read(buf));
    });
    // The short sleep lets the reader block in Read; its own copy of the shared pointer keeps the
    // connection alive after the test drops p.client.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(p.client->Close());
    p.client.reset();  // the reader thread still owns it

    // A new connection right away, with bytes waiting for whoever reads.
    auto q = Connect();
    ASSERT_FALSE(q.server->Write(AsBytes("secret")).err);

    IOResult got = result.Take();
    reader.join();
    EXPECT_EQ(got.n, 0u) << "the old reader received another connection's bytes";
    EXPECT_TRUE(got.err == ErrClosed) << got.err.message();
    uint8_t buf[6];
    ASSERT_FALSE(ReadFull(*q.client, buf).err);
    EXPECT_EQ(Str(buf), "secret");
  }
}

TEST(TCPConn, CloseWakesBlockedWrite) {
  auto p = Connect();
  BoundedQueue<Error> result(1);
  std::shared_ptr<Conn> held = p.client;
  std::thread writer([held, &result] {
    // One-megabyte writes to a peer that never reads fill the socket buffers until a Write blocks,
    // and Close must wake it.
    std::string chunk(1 << 20, 'x');
    Error err;
    while (!err) err = held->Write(AsBytes(chunk)).err;  // the peer never reads
    result.Post(err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(p.client->Close());
  EXPECT_TRUE(result.Take() == ErrClosed);
  writer.join();
}

TEST(TCPConn, IPv6Loopback) {
  auto l = Listen("tcp", "[::1]:0");
  // Skipped where no IPv6 loopback can be bound.
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().message();
  auto c = Dial("tcp", "[::1]:" + std::to_string((*l)->Address()->port));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto local = std::dynamic_pointer_cast<const TCPAddr>((*c)->LocalAddr());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip.size(), 16u);
  // rfind at position 0 checks that the text starts with "[::1]:".
  EXPECT_EQ(local->String().rfind("[::1]:", 0), 0u);
}

}  // namespace
}  // namespace treacle
