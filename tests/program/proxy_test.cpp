// The real binary end to end: real clients (curl and raw sockets) through the
// proxy to a local HTTP server.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/subprocess.h"

namespace treacle {
namespace {

using testing::Checksum;
using testing::EchoServer;
using testing::FreePort;
using testing::HttpServer;
using testing::Pattern;
using testing::Process;
using testing::ProcessResult;
using testing::ProgramPath;
using testing::RunProcess;
using testing::RunningProxy;
using testing::SocksConnect;

ProcessResult Curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProcess(argv, 90000);
}

// A byte sent on a CONNECT to an echo server comes back.
bool EchoesOnce(Conn& c) {
  if (c.Write(AsBytes(std::string("x"))).err) return false;
  uint8_t byte = 0;
  return !ReadFull(c, {&byte, 1}).err && byte == 'x';
}

TEST(Proxy, CurlFetchesThroughIt) {
  HttpServer http;
  RunningProxy proxy("100000", "0");
  for (const char* mode : {"--socks5-hostname", "--socks5"}) {
    ProcessResult res = Curl({mode, proxy.address(), http.url("/")});
    EXPECT_EQ(res.status, 0) << mode << ": " << res.err;
    EXPECT_EQ(res.out, "hello") << mode;
  }
  // A name that the proxy itself resolves.
  ProcessResult byName =
      Curl({"--socks5-hostname", proxy.address(), "http://localhost:" + std::to_string(http.port()) + "/"});
  EXPECT_EQ(byName.out, "hello") << byName.err;
  EXPECT_EQ(proxy.process().Out(), "") << "nothing is logged on success";
}

TEST(Proxy, MultiMegabyteDownloadAndUploadArriveIntact) {
  HttpServer http;
  RunningProxy proxy("1000000", "0");
  const size_t size = 8 << 20;
  ProcessResult down = Curl({"--socks5-hostname", proxy.address(), http.url("/bytes/" + std::to_string(size))});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out.size(), size);
  EXPECT_TRUE(down.out == Pattern(size)) << "the download was corrupted";

  // The upload goes through a file, as its body is binary.
  std::string path = ::testing::TempDir() + "treacle-upload.bin";
  std::string body = Pattern(6 << 20);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  ProcessResult up = Curl({"--socks5-hostname", proxy.address(), "--data-binary", "@" + path,
                           "-H", "Content-Type: application/octet-stream", http.url("/upload")});
  std::remove(path.c_str());
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, std::to_string(body.size()) + " " + std::to_string(Checksum(body)));
}

TEST(Proxy, LatencyComesBeforeTheRequestReachesTheDestination) {
  HttpServer http;
  RunningProxy proxy("100000", "50");
  auto c = SocksConnect(proxy.address(), http.port(), 0);
  ASSERT_TRUE(c);
  Time sent = Now();
  ASSERT_FALSE(c->Write(AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  std::string response;
  uint8_t buf[4096];
  for (;;) {
    IOResult r = c->Read(buf);
    response.append(buf, buf + r.n);
    if (r.err) break;
  }
  EXPECT_NE(response.find("hello"), std::string::npos);
  EXPECT_GE(http.LastRequestAt().Sub(sent), 50 * Millisecond);
}

TEST(Proxy, FailedDialIsAnsweredAndLogged) {
  RunningProxy proxy("100", "0");
  int closed = FreePort();
  auto c = SocksConnect(proxy.address(), closed, 5);
  ASSERT_TRUE(c);
  std::string want = "[ERR] socks: Failed to handle request: Connect to 127.0.0.1:" + std::to_string(closed) +
                     " failed: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused\n";
  ASSERT_TRUE(proxy.process().WaitForOutput(want));
  std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[ERR\\] socks: .*\n");
  EXPECT_TRUE(std::regex_match(proxy.process().Out(), line)) << proxy.process().Out();
}

// Ctrl+C, Ctrl+\ (quit), a closed terminal and a plain kill.
TEST(Proxy, SignalsEndItWithStatusTwo) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    RunningProxy proxy("100", "0");
    EXPECT_EQ(proxy.process().Signal(sig), 2) << "signal " << sig;
  }
}

// nohup ignores SIGHUP, and a shell ignores SIGQUIT (and SIGINT) in a
// script's background jobs: an ignore the proxy inherits stays, so it outlives
// the terminal it was started from. SIGTERM still ends it.
TEST(Proxy, InheritedIgnoresOfHangUpAndQuitStay) {
  EchoServer echo;
  RunningProxy proxy("100000", "0", {"/bin/sh", "-c", "trap '' HUP QUIT; exec \"$0\" \"$@\""});
  for (int sig : {SIGHUP, SIGQUIT}) ASSERT_EQ(kill(proxy.process().pid(), sig), 0);
  auto c = SocksConnect(proxy.address(), echo.port(), 0);
  ASSERT_TRUE(c != nullptr && EchoesOnce(*c)) << proxy.process().Err();
  echo.HangUp();
  EXPECT_EQ(proxy.process().Signal(SIGTERM), 2);
}

// Started with its standard descriptors closed, as some service managers do,
// the proxy must not let a client socket take the number that the log writes
// to: that client would receive other clients' log lines in its stream.
TEST(Proxy, ClosedStandardDescriptorsKeepLogLinesOutOfClientStreams) {
  HttpServer http;
  RunningProxy proxy("100000", "0", {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"});
  auto held = SocksConnect(proxy.address(), http.port(), 0);
  ASSERT_NE(held, nullptr);
  // Each of these connections is logged before it is closed.
  for (int i = 0; i < 5; ++i) {
    auto bad = Dial("tcp", proxy.address());
    ASSERT_TRUE(bad.has_value());
    ASSERT_FALSE((*bad)->Write(AsBytes(std::string{4, 1, 0})).err);
    uint8_t byte;
    EXPECT_EQ((*bad)->Read({&byte, 1}).err, ErrEOF);
  }
  ASSERT_FALSE(held->Write(AsBytes(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"))).err);
  std::string got;
  uint8_t buf[4096];
  for (IOResult r; !r.err;) {
    r = held->Read(buf);
    got.append(buf, buf + r.n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
  EXPECT_EQ(got.find("[ERR]"), std::string::npos) << got;
}

// Under a limit on its address space the proxy holds hundreds of CONNECTs
// (three threads each): the C library's per-thread malloc arenas, 64 MiB of
// address space apiece, would leave room for a few dozen. What does not fit
// is turned away, the process stays up, and it serves again afterwards.
TEST(Proxy, HoldsManyConnectsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
  // Each client socket and its destination's end take a descriptor here.
  RaiseOpenFilesLimit();
  EchoServer echo;
  RunningProxy proxy("100000", "0", {"/usr/bin/prlimit", "--as=1073741824"});
  std::vector<std::shared_ptr<Conn>> held;
  for (int i = 0; i < 400; ++i) {
    auto c = SocksConnect(proxy.address(), echo.port(), 0);
    ASSERT_TRUE(c != nullptr && EchoesOnce(*c)) << "CONNECT " << i;
    held.push_back(c);
  }
  for (auto& c : held) (void)c->Close();
  echo.HangUp();
  auto again = SocksConnect(proxy.address(), echo.port(), 0);
  ASSERT_TRUE(again != nullptr && EchoesOnce(*again));
  EXPECT_EQ(proxy.process().Wait(0), -1) << "the proxy ended: " << proxy.process().Err();
}

}  // namespace
}  // namespace treacle
