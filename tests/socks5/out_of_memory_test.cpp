// A failed allocation while serving one connection ends that connection
// alone: its connections are closed, its threads end, and the server goes on
// serving the others.

#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include "tests/socks5/harness.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::Client;
using testing::Dest;
using testing::Greeting;
using testing::RequestIPv4;
using testing::TestServer;

// An outgoing connection whose reads fail for want of memory, as a read
// does when the error it has to make cannot be allocated.
class NoMemoryOnRead : public testing::WatchConn {
 public:
  using WatchConn::WatchConn;
  IOResult Read(std::span<uint8_t>) override { throw std::bad_alloc(); }
};

// Checks that a new client is still relayed both ways.
void ExpectEchoThrough(const TestServer& s, int destPort) {
  Client client(s.port());
  client.Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, destPort) + "ping");
  EXPECT_EQ(client.Read(4), B({5, 0, 5, 0}));
  (void)client.Read(8);  // the rest of the success reply
  EXPECT_EQ(client.Read(4), "ping");
}

TEST(OutOfMemoryTest, InTheConnectionThreadEndsOnlyThatConnection) {
  Dest dest(Dest::Echo);
  auto failNext = std::make_shared<std::atomic<bool>>(true);
  TestServer s([failNext](Config& conf) {
    conf.Dial = [failNext](Context, std::string_view network, std::string_view address) {
      if (failNext->exchange(false)) throw std::bad_alloc();
      return Dial(network, address);
    };
  });
  {
    Client client(s.port());
    client.Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, dest.port()));
    EXPECT_EQ(client.ReadAll(), B({5, 0})) << "no reply, and the connection is closed";
  }
  ExpectEchoThrough(s, dest.port());
  s.WaitIdle();
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{"[ERR] socks: cannot allocate memory"});
}

TEST(OutOfMemoryTest, InARelayThreadEndsOnlyThatConnection) {
  Dest dest(Dest::Echo);
  auto events = std::make_shared<testing::EventLog>();
  auto failNext = std::make_shared<std::atomic<bool>>(true);
  TestServer s([&](Config& conf) {
    conf.Dial = [events, failNext](Context, std::string_view network,
                                   std::string_view address) -> treacle::Result<std::shared_ptr<Conn>> {
      auto c = Dial(network, address);
      if (!c || !failNext->exchange(false)) return c;
      return std::shared_ptr<Conn>(std::make_shared<NoMemoryOnRead>(*c, "target", events));
    };
  });
  {
    Client client(s.port());
    client.Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, dest.port()));
    // Ends although the client never closed: the half-close after the failed
    // direction, then the close of the whole connection.
    std::string got = client.ReadAll();
    EXPECT_EQ(got.substr(0, 4), B({5, 0, 5, 0}));
    EXPECT_EQ(got.size(), 12u);
  }
  ExpectEchoThrough(s, dest.port());
  s.WaitIdle();  // both relay threads of the failed connection ended too
  EXPECT_EQ(events->Events(), std::vector<std::string>{"target closed"});
  EXPECT_EQ(s.log().Messages(),
            std::vector<std::string>{"[ERR] socks: Failed to handle request: cannot allocate memory"});
}

}  // namespace
}  // namespace treacle::socks5
