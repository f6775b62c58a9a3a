// How the real binary shares its rate among open outgoing connections: at
// -rate 1 the total is 1024 bytes per second, so ten connections get 1 byte per
// 10 ms batch each and an eleventh drops every share to 0 bytes per batch.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include "platform/net.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_process.h"

namespace treacle {
namespace {

using testing::RunningProxy;
using testing::SocksConnect;

// A destination that sends to every connection until it fails.
class Source : public testing::LoopbackServer {
 public:
  Source()
      : LoopbackServer([](std::shared_ptr<Conn> conn) {
          std::string chunk(4096, 's');
          while (!conn->Write(AsBytes(chunk)).err) {
          }
          (void)conn->Close();
        }) {}
};

// Reads whatever arrives within `ms` milliseconds, or only until the first
// bytes when `untilSome`.
size_t Drain(Conn& c, int ms, bool untilSome = false) {
  int fd = dynamic_cast<TCPConn&>(c).fd();
  size_t got = 0;
  pollfd pfd{fd, POLLIN, 0};
  Time end = Now().Add(ms * Millisecond);
  while (poll(&pfd, 1, static_cast<int>(std::max<Duration>(0, end.Sub(Now()) / Millisecond))) > 0) {
    uint8_t buf[4096];
    IOResult r = c.Read(buf);
    got += r.n;
    if (r.err || (untilSome && got > 0)) break;
  }
  return got;
}

TEST(Sharing, TenConnectionsAtRateOneMoveBytesAndAnEleventhStopsThemAll) {
  Source source;
  RunningProxy proxy("1", "0");
  auto open = [&] { return SocksConnect(proxy.address(), source.port(), 0); };

  std::vector<std::shared_ptr<Conn>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(open());
    ASSERT_TRUE(clients.back());
  }
  for (auto& c : clients) EXPECT_GT(Drain(*c, 5000, true), 0u) << "ten connections at -rate 1 each move bytes";

  // The eleventh drops every share below 100 bytes per second. What moved
  // before it joined, or while the shares were being set, is drained; from
  // then on every allowance is 0.
  clients.push_back(open());
  ASSERT_TRUE(clients.back());
  for (auto& c : clients) Drain(*c, 100);
  size_t moved = 0;
  for (auto& c : clients) moved += Drain(*c, 30);
  Sleep(300 * Millisecond);
  for (auto& c : clients) moved += Drain(*c, 0);
  EXPECT_EQ(moved, 0u) << "a share below 100 bytes per second must move nothing";

  for (auto& c : clients) (void)c->Close();
  EXPECT_EQ(proxy.process().Signal(SIGTERM), 2);
}

}  // namespace
}  // namespace treacle
