// An exception while serving one connection (a failed allocation, or whatever
// an embedder's connection lets out) ends that connection alone: its
// connections are closed, its threads end, and the server goes on serving the
// others.

#include <pthread.h>

#include <atomic>
#include <new>
#include <stdexcept>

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

// An outgoing connection whose reads throw, as a read does when the error it
// has to make cannot be allocated, or as an embedder's connection may.
class ThrowOnRead : public testing::WatchConn {
 public:
  ThrowOnRead(std::shared_ptr<Conn> inner, std::shared_ptr<testing::EventLog> events, std::function<void()> thrower)
      : WatchConn(std::move(inner), "target", std::move(events)), throw_(std::move(thrower)) {}
  IOResult Read(std::span<uint8_t>) override {
    throw_();
    return {};
  }

 private:
  std::function<void()> throw_;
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

// The destination-to-client direction throws at once. The handler must get
// its outcome all the same, or it would wait forever and hold both
// connections and its thread, also after the client hangs up.
TEST(ThrownTest, InARelayThreadEndsOnlyThatConnection) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* logged;
  };
  const Case cases[] = {
      {"failed allocation", [] { throw std::bad_alloc(); },
       "[ERR] socks: Failed to handle request: cannot allocate memory"},
      {"std::exception", [] { throw std::runtime_error("boom"); }, "[ERR] socks: Failed to handle request: boom"},
      {"anything else", [] { throw 42; }, "[ERR] socks: Failed to handle request: unknown exception"},
      // Not thrown by hand, but an unwind too: the thread ends, the count
      // goes down, and the outcome stands in.
      {"pthread_exit", [] { pthread_exit(nullptr); }, "[ERR] socks: Failed to handle request: thread ended"},
  };
  Dest dest(Dest::Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<testing::EventLog>();
    auto failNext = std::make_shared<std::atomic<bool>>(true);
    TestServer s([&](Config& conf) {
      conf.Dial = [events, failNext, thrower = c.thrower](
                      Context, std::string_view network,
                      std::string_view address) -> treacle::Result<std::shared_ptr<Conn>> {
        auto conn = Dial(network, address);
        if (!conn || !failNext->exchange(false)) return conn;
        return std::shared_ptr<Conn>(std::make_shared<ThrowOnRead>(*conn, events, thrower));
      };
    });
    {
      Client client(s.port());
      client.Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, dest.port()));
      EXPECT_EQ(client.Read(4), B({5, 0, 5, 0}));
      (void)client.Read(8);  // the rest of the success reply
    }
    ASSERT_TRUE(s.WaitIdle()) << "the connection thread waits forever for the failed direction";
    EXPECT_EQ(events->Events(), std::vector<std::string>{"target closed"});
    EXPECT_EQ(s.log().Messages(), std::vector<std::string>{c.logged});
    ExpectEchoThrough(s, dest.port());
  }
}

}  // namespace
}  // namespace treacle::socks5
