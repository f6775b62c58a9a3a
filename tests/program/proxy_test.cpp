// The real binary end to end: real clients (curl and raw sockets) through the
// proxy to a local HTTP server.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/net.h"
#include "tests/support/http_server.h"
#include "tests/support/subprocess.h"

namespace treacle {
namespace {

using testing::Checksum;
using testing::HttpServer;
using testing::Pattern;
using testing::Process;
using testing::ProcessResult;
using testing::ProgramPath;
using testing::RunProcess;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int FreePort() {
  auto l = Listen("tcp", "127.0.0.1:0");
  return l ? (*l)->Address()->port : 0;
}

// The proxy as a child process on a free loopback port.
class Proxy {
 public:
  Proxy(const std::string& rate, const std::string& latency) : port_(FreePort()) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{ProgramPath(), "-listen", address(), "-rate", rate, "-latency", latency});
    // Ready once it negotiates; a request that ends there is not logged.
    for (int i = 0; i < 500; ++i) {
      if (auto c = Dial("tcp", address())) {
        uint8_t reply[2];
        if (!(*c)->Write(Bytes(std::string{5, 1, 0})).err && !ReadFull(**c, reply).err) return;
      }
      Sleep(10 * Millisecond);
    }
    ADD_FAILURE() << "the proxy never started listening: " << proc_->Err();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *proc_; }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

ProcessResult Curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProcess(argv, 90000);
}

// Opens a CONNECT to 127.0.0.1:port through the proxy with raw bytes and
// checks the reply code; returns the connection.
std::shared_ptr<Conn> SocksConnect(const std::string& proxy, int port, uint8_t wantReply) {
  auto c = Dial("tcp", proxy);
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  std::string hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 255)};
  EXPECT_FALSE((*c)->Write(Bytes(hello)).err);
  uint8_t reply[12];
  EXPECT_FALSE(ReadFull(**c, reply).err);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 5);
  EXPECT_EQ(reply[3], wantReply);
  return *c;
}

TEST(Proxy, CurlFetchesThroughIt) {
  HttpServer http;
  Proxy proxy("100000", "0");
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
  Proxy proxy("1000000", "0");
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
  Proxy proxy("100000", "50");
  auto c = SocksConnect(proxy.address(), http.port(), 0);
  ASSERT_TRUE(c);
  Time sent = Now();
  ASSERT_FALSE(c->Write(Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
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
  Proxy proxy("100", "0");
  int closed = FreePort();
  auto c = SocksConnect(proxy.address(), closed, 5);
  ASSERT_TRUE(c);
  std::string want = "[ERR] socks: Failed to handle request: Connect to 127.0.0.1:" + std::to_string(closed) +
                     " failed: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused\n";
  ASSERT_TRUE(proxy.process().WaitForOutput(want));
  std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[ERR\\] socks: .*\n");
  EXPECT_TRUE(std::regex_match(proxy.process().Out(), line)) << proxy.process().Out();
}

TEST(Proxy, SignalsEndItWithStatusTwo) {
  for (int sig : {SIGINT, SIGTERM}) {
    Proxy proxy("100", "0");
    EXPECT_EQ(proxy.process().Signal(sig), 2) << "signal " << sig;
  }
}

}  // namespace
}  // namespace treacle
