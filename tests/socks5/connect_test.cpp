// CONNECT over real loopback sockets: the dial, its reply codes, and the
// two-way relay with its half-closes, errors and volume.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/time.h"
#include "tests/socks5/harness.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::Client;
using testing::Dest;
using testing::Greeting;
using testing::Port16;
using testing::Reply;
using testing::RequestIPv4;
using testing::RequestName;
using testing::TestServer;

// The success reply for an outgoing connection from 127.0.0.1:port.
std::string Success(int port) { return B({5, 0, 0, 1, 127, 0, 0, 1}) + Port16(port); }

// Negotiates and asks for a CONNECT to 127.0.0.1:port; returns the bytes of
// the method selection and the reply.
std::string Connect(Client& c, int port, std::string_view payload = "") {
  c.Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, port) + std::string(payload));
  return c.Read(12);
}

// A dial callback that records its arguments and fails with `text`.
struct FailingDial {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::string text;
  treacle::Result<std::shared_ptr<Conn>> operator()(Context, std::string_view network, std::string_view address) const {
    std::lock_guard lock(*mu);
    calls->push_back(std::string(network) + " " + std::string(address));
    return Fail(Error::New(text));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(*mu);
    return *calls;
  }
};

// Runs one request against a server whose dial fails, and returns the bytes
// the client got back.
std::string OneRequest(TestServer& s, const std::string& request) {
  std::string got;
  {
    Client client(s.port());
    client.Send(Greeting() + request);
    client.ShutdownWrite();
    got = client.ReadAll();
  }
  s.WaitIdle();
  return got;
}

// ---- the reply for a failed dial ----

struct DialErrorCase {
  const char* name;
  std::string text;
  uint8_t reply;
};

class DialErrorTest : public ::testing::TestWithParam<DialErrorCase> {};

TEST_P(DialErrorTest, ReplyFromTheErrorText) {
  const auto& c = GetParam();
  FailingDial dial{.text = c.text};
  TestServer s([&](Config& conf) { conf.Dial = dial; });
  EXPECT_EQ(OneRequest(s, RequestIPv4(1, {192, 0, 2, 7}, 80)), B({5, 0}) + Reply(c.reply));
  EXPECT_EQ(s.log().Messages(),
            std::vector<std::string>{"[ERR] socks: Failed to handle request: Connect to 192.0.2.7:80 failed: " + c.text});
  EXPECT_EQ(dial.Calls(), std::vector<std::string>{"tcp 192.0.2.7:80"});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DialErrorTest,
    ::testing::Values(DialErrorCase{"Refused", "dial tcp 192.0.2.7:80: connect: connection refused", 5},
                      DialErrorCase{"Unreachable", "dial tcp 192.0.2.7:80: connect: network is unreachable", 3},
                      DialErrorCase{"Both", "network is unreachable, then refused", 5},
                      DialErrorCase{"RefusedAnywhere", "refused", 5},
                      DialErrorCase{"CapitalisedUnreachable", "Network is unreachable", 4},
                      DialErrorCase{"CapitalisedRefused", "Connection REFUSED", 4},
                      DialErrorCase{"HostUnreachable", "dial tcp 192.0.2.7:80: connect: no route to host", 4},
                      DialErrorCase{"Other", "i/o timeout", 4}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- what is dialled, and how messages name it ----

struct DialAddressCase {
  const char* name;
  std::string request;
  std::string dialled;
  std::string shown;  // the destination in the log line
};

class DialAddressTest : public ::testing::TestWithParam<DialAddressCase> {};

TEST_P(DialAddressTest, AddressTextAndDisplay) {
  const auto& c = GetParam();
  FailingDial dial{.text = "no"};
  TestServer s([&](Config& conf) { conf.Dial = dial; });
  EXPECT_EQ(OneRequest(s, c.request), B({5, 0}) + Reply(4));
  EXPECT_EQ(dial.Calls(), std::vector<std::string>{"tcp " + c.dialled});
  EXPECT_EQ(s.log().Messages(),
            std::vector<std::string>{"[ERR] socks: Failed to handle request: Connect to " + c.shown + " failed: no"});
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DialAddressTest,
    ::testing::Values(
        DialAddressCase{"IPv4", RequestIPv4(1, {192, 0, 2, 7}, 80), "192.0.2.7:80", "192.0.2.7:80"},
        DialAddressCase{"IPv6", B({5, 1, 0, 4, 0xfd}) + std::string(14, '\0') + B({1, 1, 0xBB}), "[fd00::1]:443",
                        "fd00::1:443"},
        DialAddressCase{"IPv4MappedIPv6", B({5, 1, 0, 4}) + std::string(10, '\0') + B({255, 255, 10, 1, 2, 3, 0, 80}),
                        "10.1.2.3:80", "10.1.2.3:80"},
        // An empty name is not looked up: the dial gets the port alone.
        DialAddressCase{"EmptyName", RequestName(1, "", 80), ":80", "<nil>:80"},
        DialAddressCase{"Localhost", RequestName(1, "localhost", 80), "127.0.0.1:80", "localhost (127.0.0.1):80"},
        DialAddressCase{"IPv4Literal", RequestName(1, "192.0.2.7", 8080), "192.0.2.7:8080",
                        "192.0.2.7 (192.0.2.7):8080"},
        DialAddressCase{"IPv6Literal", RequestName(1, "::1", 22), "[::1]:22", "::1 (::1):22"}),
    [](const auto& i) { return std::string(i.param.name); });

// A resolver that finds nothing and reports nothing leaves the name to the dial.
TEST(DialAddressTest, ResolverWithoutAddressDialsTheName) {
  class Blank : public NameResolver {
   public:
    Resolved Resolve(Context ctx, std::string_view) const override { return {ctx, IP(), {}}; }
  };
  FailingDial dial{.text = "no"};
  TestServer s([&](Config& conf) {
    conf.Dial = dial;
    conf.Resolver = std::make_shared<Blank>();
  });
  EXPECT_EQ(OneRequest(s, RequestName(1, "printer", 631)), B({5, 0}) + Reply(4));
  EXPECT_EQ(dial.Calls(), std::vector<std::string>{"tcp printer:631"});
  EXPECT_EQ(s.log().Messages(),
            std::vector<std::string>{"[ERR] socks: Failed to handle request: Connect to printer (<nil>):631 failed: no"});
}

TEST(DialAddressTest, RewriterChoosesTheDialledAddress) {
  class FixedRewriter : public AddressRewriter {
   public:
    Rewritten Rewrite(Context ctx, const Request&) const override {
      return {ctx, std::make_shared<AddrSpec>(AddrSpec{"", IP::V4(198, 51, 100, 1), 8080})};
    }
  };
  FailingDial dial{.text = "connection refused"};
  TestServer s([&](Config& conf) {
    conf.Dial = dial;
    conf.Rewriter = std::make_shared<FixedRewriter>();
  });
  EXPECT_EQ(OneRequest(s, RequestIPv4(1, {192, 0, 2, 7}, 80)), B({5, 0}) + Reply(5));
  EXPECT_EQ(dial.Calls(), std::vector<std::string>{"tcp 198.51.100.1:8080"});
  // The message names what the client asked for.
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{"[ERR] socks: Failed to handle request: Connect to "
                                                         "192.0.2.7:80 failed: connection refused"});
}

// ---- rules ----

class CountingRules : public PermitCommand {
 public:
  CountingRules() : PermitCommand(false, false, false) {}
  Allowed Allow(Context ctx, const Request& req) const override {
    calls.fetch_add(1);
    return PermitCommand::Allow(ctx, req);
  }
  mutable std::atomic<int> calls{0};
};

struct RuleCase {
  const char* name;
  uint8_t command;
  uint8_t reply;
  std::string log;
  int ruleCalls;
};

class RulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RulesTest, RefusedCommands) {
  const auto& c = GetParam();
  auto rules = std::make_shared<CountingRules>();
  FailingDial dial{.text = "no"};
  TestServer s([&](Config& conf) {
    conf.Dial = dial;
    conf.Rules = rules;
  });
  EXPECT_EQ(OneRequest(s, RequestIPv4(c.command, {192, 0, 2, 7}, 80)), B({5, 0}) + Reply(c.reply));
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{"[ERR] socks: Failed to handle request: " + c.log});
  EXPECT_TRUE(dial.Calls().empty());
  EXPECT_EQ(rules->calls.load(), c.ruleCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RulesTest,
    ::testing::Values(RuleCase{"Connect", 1, 2, "Connect to 192.0.2.7:80 blocked by rules", 1},
                      RuleCase{"Bind", 2, 2, "Bind to 192.0.2.7:80 blocked by rules", 1},
                      RuleCase{"Associate", 3, 2, "Associate to 192.0.2.7:80 blocked by rules", 1},
                      // Other commands are refused without asking the rules.
                      RuleCase{"Unknown", 4, 7, "Unsupported command: 4", 0}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the default dialer ----

TEST(ConnectTest, RefusedDialGetsReply5) {
  int closedPort;
  {
    Dest probe([](int) {});
    closedPort = probe.port();
  }  // nothing listens there any more
  TestServer s;
  EXPECT_EQ(OneRequest(s, RequestIPv4(1, {127, 0, 0, 1}, closedPort)), B({5, 0}) + Reply(5));
  auto lines = s.log().Messages();
  ASSERT_EQ(lines.size(), 1u);
  std::string head = "[ERR] socks: Failed to handle request: Connect to 127.0.0.1:" + std::to_string(closedPort) +
                     " failed: ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
}

TEST(ConnectTest, EmptyNameDialsTheLocalSystem) {
  Dest dest(Dest::Echo);
  TestServer s;
  Client client(s.port());
  client.Send(Greeting() + RequestName(1, "", dest.port()) + "hi");
  EXPECT_EQ(client.Read(12).substr(0, 8), B({5, 0, 5, 0, 0, 1, 127, 0}));
  EXPECT_EQ(client.Read(2), "hi");
}

// The success reply carries the outgoing connection's own address.
TEST(ConnectTest, SuccessReplyCarriesTheLocalAddress) {
  std::promise<int> peerPort;
  Dest dest([&](int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    peerPort.set_value(ntohs(sin.sin_port));
    Dest::Echo(fd);
  });
  TestServer s;
  Client client(s.port());
  std::string reply = Connect(client, dest.port());
  int port = peerPort.get_future().get();
  EXPECT_EQ(reply, B({5, 0}) + Success(port));
}

// Greeting, request and payload in one segment: nothing is lost.
TEST(ConnectTest, PipelinedGreetingRequestAndPayload) {
  Dest dest(Dest::Echo);
  TestServer s;
  Client client(s.port());
  std::string reply = Connect(client, dest.port(), "payload that came early");
  EXPECT_EQ(reply.substr(0, 4), B({5, 0, 5, 0}));
  EXPECT_EQ(client.Read(23), "payload that came early");
  client.Send("and later");
  EXPECT_EQ(client.Read(9), "and later");
}

// The relay's pieces as the outgoing connection sees them: a first write of
// what was buffered (even nothing), writes of at most 4096 bytes, and reads
// offered 32768 bytes.
TEST(ConnectTest, RelayPieceSizes) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "with early payload" : "without early payload");
    Dest dest(Dest::Echo);
    std::shared_ptr<testing::HalfCloseConn> target;
    std::mutex mu;
    TestServer s([&](Config& conf) {
      conf.Dial = [&](Context, std::string_view network, std::string_view address) -> treacle::Result<std::shared_ptr<Conn>> {
        auto c = Dial(network, address);
        if (!c) return c;
        std::lock_guard lock(mu);
        target = std::make_shared<testing::HalfCloseConn>(*c, "target");
        return target;
      };
    });
    const std::string first = early ? "early" : "";
    const std::string bulk(100000, 'z');
    {
      Client client(s.port());
      EXPECT_EQ(Connect(client, dest.port(), first).substr(0, 4), B({5, 0, 5, 0}));
      EXPECT_EQ(client.Read(first.size()), first);
      std::thread writer([&] {
        client.Send(bulk);
        client.ShutdownWrite();
      });
      EXPECT_EQ(client.ReadAll(), bulk);
      writer.join();
    }
    s.WaitIdle();
    EXPECT_TRUE(s.log().Messages().empty());
    std::lock_guard lock(mu);
    ASSERT_NE(target, nullptr);
    auto writes = target->WriteSizes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], first.size());
    size_t total = 0;
    for (size_t w : writes) {
      EXPECT_LE(w, 4096u);
      total += w;
    }
    EXPECT_EQ(total, first.size() + bulk.size());
    for (size_t r : target->ReadSizes()) EXPECT_EQ(r, 32768u);
  }
}

// ---- half-closes ----

TEST(HalfCloseTest, DestinationEndsFirst) {
  std::promise<std::string> destGot;
  Dest dest([&](int fd) {
    testing::SendAll(fd, "hello");
    shutdown(fd, SHUT_WR);
    destGot.set_value(testing::ReadToEnd(fd));
  });
  TestServer s;
  {
    Client client(s.port());
    EXPECT_EQ(Connect(client, dest.port()).substr(0, 4), B({5, 0, 5, 0}));
    // The client sees the end of the destination's stream and can still send.
    EXPECT_EQ(client.ReadAll(), "hello");
    client.Send("more");
    client.ShutdownWrite();
    EXPECT_EQ(destGot.get_future().get(), "more");
  }
  s.WaitIdle();
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

TEST(HalfCloseTest, ClientEndsFirstAndTheDestinationIsTold) {
  Dest dest([](int fd) {
    std::string got = testing::ReadToEnd(fd);
    testing::SendAll(fd, "pong after " + got);
  });
  TestServer s;
  {
    Client client(s.port());
    EXPECT_EQ(Connect(client, dest.port()).substr(0, 4), B({5, 0, 5, 0}));
    client.Send("ping");
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "pong after ping");
  }
  s.WaitIdle();
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

// An outgoing connection without a half-close never learns that the client's
// stream ended; the exchange goes on until the destination ends it.
TEST(HalfCloseTest, ClientEndsFirstOverAConnectionWithoutHalfClose) {
  std::promise<std::string> destGot;
  std::promise<bool> destSawEnd;
  Dest dest([&](int fd) {
    std::string got;
    char buf[64];
    while (got.size() < 4) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    destGot.set_value(got);
    // A correct relay never passes the client's end on, so this wait can only
    // end by its time.
    pollfd p{fd, POLLIN, 0};
    bool ended = poll(&p, 1, 200) > 0;
    destSawEnd.set_value(ended);
    testing::SendAll(fd, "pong");
  });
  TestServer s([](Config& conf) {
    conf.Dial = [](Context, std::string_view network, std::string_view address) -> treacle::Result<std::shared_ptr<Conn>> {
      auto c = Dial(network, address);
      if (!c) return c;
      return std::shared_ptr<Conn>(std::make_shared<testing::WatchConn>(*c, "target"));
    };
  });
  {
    Client client(s.port());
    EXPECT_EQ(Connect(client, dest.port()).substr(0, 4), B({5, 0, 5, 0}));
    client.Send("ping");
    client.ShutdownWrite();
    EXPECT_EQ(destGot.get_future().get(), "ping");
    EXPECT_FALSE(destSawEnd.get_future().get());
    EXPECT_EQ(client.ReadAll(), "pong");
  }
  s.WaitIdle();
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

// ---- relay errors ----

// The destination resets while the client stays silent: the exchange ends at
// once with the error, and the client's connection is closed under the
// relay thread that was waiting on it.
TEST(RelayErrorTest, ResetEndsTheExchangeWithoutWaitingForTheClient) {
  Dest dest(Dest::Reset);
  TestServer s;
  {
    Client client(s.port());
    EXPECT_EQ(Connect(client, dest.port()).substr(0, 4), B({5, 0, 5, 0}));
    EXPECT_EQ(client.ReadAll(), "");  // ends although the client never closed
  }
  s.WaitIdle();
  auto lines = s.log().Messages();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "[ERR] socks: Failed to handle request: ";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_NE(lines[0].find("connection reset by peer"), std::string::npos) << lines[0];
}

// The outgoing connection is closed before the client connection, whether
// the exchange ends cleanly or with an error.
TEST(RelayErrorTest, OutgoingConnectionClosesFirst) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "clean end");
    Dest dest(reset ? Dest::Reset : Dest::Echo);
    auto events = std::make_shared<testing::EventLog>();
    TestServer s([&](Config& conf) {
      conf.Dial = [events](Context, std::string_view network, std::string_view address) -> treacle::Result<std::shared_ptr<Conn>> {
        auto c = Dial(network, address);
        if (!c) return c;
        return std::shared_ptr<Conn>(std::make_shared<testing::HalfCloseConn>(*c, "target", events));
      };
    });
    auto pair = testing::MakeConnPair();
    auto client = std::make_shared<testing::HalfCloseConn>(pair.server, "client", events);
    Error served;
    std::thread serving([&] { served = s.server().ServeConn(client); });
    EXPECT_EQ(Connect(*pair.client, dest.port(), "x").substr(0, 4), B({5, 0, 5, 0}));
    if (!reset) {
      EXPECT_EQ(pair.client->Read(1), "x");
      pair.client->ShutdownWrite();
    }
    (void)pair.client->ReadAll();
    serving.join();
    EXPECT_EQ(served.ok(), !reset) << served.message();
    EXPECT_EQ(events->Events(), (std::vector<std::string>{"target closed", "client closed"}));
  }
}

TEST(RelayErrorTest, SuccessReplyThatCannotBeSentClosesTheOutgoingConnection) {
  Dest dest(Dest::Echo);
  TestServer s;
  auto pair = testing::MakeConnPair();
  auto client = std::make_shared<testing::WatchConn>(pair.server, "client");
  client->failWrites = Error::New("write failed");
  client->failAfter = 1;
  pair.client->Send(Greeting() + RequestIPv4(1, {127, 0, 0, 1}, dest.port()));
  Error err = s.server().ServeConn(client);
  EXPECT_EQ(err.message(), "Failed to handle request: Failed to send reply: write failed");
  EXPECT_EQ(s.server().LiveThreads(), 0);  // no relay was started
  dest.WaitServed(1);                      // the destination saw the close
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{"[ERR] socks: " + std::string(err.message())});
}

// ---- volume ----

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

// Sends `data` through a CONNECT to an echo destination and checks that
// every byte comes back in order.
void EchoThrough(int serverPort, int destPort, const std::string& data) {
  Client client(serverPort);
  ASSERT_EQ(Connect(client, destPort).substr(0, 4), B({5, 0, 5, 0}));
  std::thread writer([&] {
    client.Send(data);
    client.ShutdownWrite();
  });
  std::string back = client.ReadAll();
  writer.join();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "bytes changed or reordered";
}

TEST(VolumeTest, MultiMegabyteEchoIntact) {
  Dest dest(Dest::Echo);
  TestServer s;
  EchoThrough(s.port(), dest.port(), RandomBytes(8 << 20, 1));
  s.WaitIdle();
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

// Many exchanges at once, and nothing left behind once they have ended.
TEST(VolumeTest, ConcurrentEchoesLeaveNoDescriptorOrThread) {
  constexpr int kClients = 100;
  Dest dest(Dest::Echo);
  TestServer s;
  const int fdsBefore = testing::OpenDescriptors();
  const int threadsBefore = testing::RunningThreads();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { EchoThrough(s.port(), dest.port(), RandomBytes(64 << 10, 100 + i)); });
    }
    for (auto& t : clients) t.join();
  }
  s.WaitIdle();
  dest.WaitServed(kClients);
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
  // Detached threads leave the process shortly after their last step.
  const Time deadline = Now().Add(30 * Second);
  while ((testing::RunningThreads() > threadsBefore || testing::OpenDescriptors() > fdsBefore) &&
         Now().Before(deadline)) {
    Sleep(Millisecond);
  }
  EXPECT_EQ(testing::OpenDescriptors(), fdsBefore);
  EXPECT_EQ(testing::RunningThreads(), threadsBefore);
}

}  // namespace
}  // namespace treacle::socks5
