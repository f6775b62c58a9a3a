// The connection driver and the accept loop over real loopback sockets: the
// bytes a client gets back and the log line it leaves.

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/time.h"
#include "tests/socks5/harness.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::Client;
using testing::Greeting;
using testing::Reply;
using testing::RequestIPv4;
using testing::RequestName;
using testing::TestServer;

const std::string kBadName = std::string(64, 'a') + ".invalid";  // refused before any query is sent

struct ServeCase {
  const char* name;
  std::string send;  // everything the client sends before closing its side
  std::string want;  // everything the client receives before the server closes
  std::string log;   // the log line after its date and time; empty: none
  bool logIsPrefix;  // the rest of the line is the platform's wording
};

class ServeConnTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeConnTest, RepliesAndLog) {
  const auto& c = GetParam();
  TestServer s;
  {
    Client client(s.port());
    client.Send(c.send);
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), c.want);
  }
  s.WaitIdle();
  auto lines = s.log().Messages();
  if (c.log.empty()) {
    EXPECT_TRUE(lines.empty()) << lines[0];
    return;
  }
  ASSERT_EQ(lines.size(), 1u) << s.log().Text();
  if (c.logIsPrefix) {
    EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log);
  } else {
    EXPECT_EQ(lines[0], c.log);
  }
}

const std::string kOK = B({5, 0});

INSTANTIATE_TEST_SUITE_P(
    Handshake, ServeConnTest,
    ::testing::Values(
        ServeCase{"NothingSent", "", "", "[ERR] socks: Failed to get version byte: EOF", false},
        ServeCase{"Version4", B({4}), "", "[ERR] socks: Unsupported SOCKS version: [4]", false},
        ServeCase{"MethodCountMissing", B({5}), "", "[ERR] socks: Failed to authenticate: Failed to get auth methods: EOF",
                  false},
        ServeCase{"MethodsMissing", B({5, 1}), "",
                  "[ERR] socks: Failed to authenticate: Failed to get auth methods: EOF", false},
        ServeCase{"MethodsCut", B({5, 3, 0}), "",
                  "[ERR] socks: Failed to authenticate: Failed to get auth methods: unexpected EOF", false},
        ServeCase{"NoMethods", B({5, 0}), B({5, 0xFF}),
                  "[ERR] socks: Failed to authenticate: No supported authentication mechanism", false},
        ServeCase{"OnlyUserPass", B({5, 1, 2}), B({5, 0xFF}),
                  "[ERR] socks: Failed to authenticate: No supported authentication mechanism", false},
        // After a good negotiation, a malformed or missing request is not logged.
        ServeCase{"NoAuthThenEnd", B({5, 1, 0}), kOK, "", false},
        ServeCase{"NoAuthSecond", B({5, 2, 2, 0}), kOK, "", false},
        ServeCase{"NoAuthLast", B({5, 3, 1, 3, 0}), kOK, "", false},
        ServeCase{"AllMethods", B({5, 255}) + std::string(254, '\x09') + B({0}), kOK, "", false},
        ServeCase{"RequestVersion4", Greeting() + B({4, 1, 0}), kOK, "", false},
        ServeCase{"RequestCut", Greeting() + B({5, 1}), kOK, "", false},
        ServeCase{"PortCut", Greeting() + B({5, 1, 0, 1, 127, 0, 0, 1, 0}), kOK, "", false},
        ServeCase{"AddrType5", Greeting() + B({5, 1, 0, 5}), kOK + Reply(8), "", false},
        ServeCase{"AddrType0", Greeting() + B({5, 1, 0, 0}), kOK + Reply(8), "", false},
        ServeCase{"Bind", Greeting() + RequestIPv4(2, {127, 0, 0, 1}, 80), kOK + Reply(7), "", false},
        ServeCase{"Associate", Greeting() + RequestIPv4(3, {127, 0, 0, 1}, 80), kOK + Reply(7), "", false},
        ServeCase{"UnknownCommand", Greeting() + RequestIPv4(9, {127, 0, 0, 1}, 80), kOK + Reply(7),
                  "[ERR] socks: Failed to handle request: Unsupported command: 9", false},
        ServeCase{"Command0", Greeting() + RequestIPv4(0, {127, 0, 0, 1}, 80), kOK + Reply(7),
                  "[ERR] socks: Failed to handle request: Unsupported command: 0", false},
        ServeCase{"Command255", Greeting() + RequestIPv4(255, {127, 0, 0, 1}, 80), kOK + Reply(7),
                  "[ERR] socks: Failed to handle request: Unsupported command: 255", false},
        ServeCase{"LookupFails", Greeting() + RequestName(1, kBadName, 80), kOK + Reply(4),
                  "[ERR] socks: Failed to handle request: Failed to resolve destination '" + kBadName + "': lookup " +
                      kBadName + ": ",
                  true},
        // Names are resolved whatever the command.
        ServeCase{"LookupFailsForBind", Greeting() + RequestName(2, kBadName, 80), kOK + Reply(4),
                  "[ERR] socks: Failed to handle request: Failed to resolve destination '" + kBadName + "'", true},
        ServeCase{"LookupFailsForUnknownCommand", Greeting() + RequestName(9, kBadName, 80), kOK + Reply(4),
                  "[ERR] socks: Failed to handle request: Failed to resolve destination '" + kBadName + "'", true},
        // Never looked up as "localhost".
        ServeCase{"NameWithZeroByte", Greeting() + RequestName(1, std::string("localhost\0x", 11), 80), kOK + Reply(4),
                  "[ERR] socks: Failed to handle request: Failed to resolve destination 'localhost", true}),
    [](const auto& i) { return std::string(i.param.name); });

// A greeting with all 255 method codes is answered only once the last one
// has arrived.
TEST(ServeConnTest, WaitsForTheWholeMethodList) {
  TestServer s;
  Client client(s.port());
  client.Send(B({5, 255}) + std::string(200, '\x09'));
  // The answer cannot come before the rest: the next bytes the client reads
  // are the reply to a complete list.
  client.Send(std::string(54, '\x09') + B({0}));
  EXPECT_EQ(client.Read(2), B({5, 0}));
  client.Send(RequestIPv4(2, {127, 0, 0, 1}, 1));
  EXPECT_EQ(client.Read(10), Reply(7));
}

// The client's order decides between the server's methods, and the chosen
// method's failure is final.
TEST(ServeConnTest, ChosenMethodFailureClosesTheConnection) {
  class Refuse : public Authenticator {
   public:
    Result<std::unique_ptr<AuthContext>> Authenticate(Reader&, Writer& w) override {
      const uint8_t selected[] = {5, 2};
      (void)w.Write(selected);
      return Fail(Error::New("bad credentials"));
    }
    uint8_t GetCode() const override { return 2; }
  };
  TestServer s([](Config& c) { c.AuthMethods = {std::make_shared<NoAuthAuthenticator>(), std::make_shared<Refuse>()}; });
  {
    Client client(s.port());
    client.Send(B({5, 2, 2, 0}));
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), B({5, 2}));
  }
  s.WaitIdle();
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{"[ERR] socks: Failed to authenticate: bad credentials"});
}

// A rule set that records what the request carried and permits it.
class RecordingRules : public RuleSet {
 public:
  Allowed Allow(Context ctx, const Request& req) const override {
    std::lock_guard lock(mu);
    remote = req.RemoteAddr ? req.RemoteAddr->String() : "none";
    method = req.AuthContext ? req.AuthContext->Method : -1;
    return {ctx, true};
  }
  mutable std::mutex mu;
  mutable std::string remote;
  mutable int method = -2;
};

TEST(ServeConnTest, RequestCarriesAuthContextAndClientAddress) {
  auto rules = std::make_shared<RecordingRules>();
  TestServer s([&](Config& c) { c.Rules = rules; });
  Client client(s.port());
  client.Send(Greeting() + RequestIPv4(2, {127, 0, 0, 1}, 1));
  EXPECT_EQ(client.Read(12), B({5, 0}) + Reply(7));
  s.WaitIdle();
  std::lock_guard lock(rules->mu);
  EXPECT_EQ(rules->remote, "127.0.0.1:" + std::to_string(client.LocalPort()));
  EXPECT_EQ(rules->method, 0);
}

TEST(ServeConnTest, ClientWithoutTCPAddressIsServed) {
  auto rules = std::make_shared<RecordingRules>();
  TestServer s([&](Config& c) { c.Rules = rules; });
  auto pair = testing::MakeConnPair();
  auto watched = std::make_shared<testing::WatchConn>(pair.server, "client");
  watched->hideRemote = true;
  pair.client->Send(Greeting() + RequestIPv4(3, {127, 0, 0, 1}, 1));
  Error err = s.server().ServeConn(watched);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pair.client->ReadAll(), B({5, 0}) + Reply(7));
  std::lock_guard lock(rules->mu);
  EXPECT_EQ(rules->remote, "none");
}

struct WriteFailCase {
  const char* name;
  std::string send;
  size_t failAfter;  // writes to the client that succeed before they fail
  std::string err;   // what ServeConn returns
  bool logged;
};

class ServeConnWriteFailTest : public ::testing::TestWithParam<WriteFailCase> {};

TEST_P(ServeConnWriteFailTest, ReturnsAndLogs) {
  const auto& c = GetParam();
  TestServer s;
  auto pair = testing::MakeConnPair();
  auto watched = std::make_shared<testing::WatchConn>(pair.server, "client");
  watched->failWrites = Error::New("write failed");
  watched->failAfter = c.failAfter;
  pair.client->Send(c.send);
  pair.client->ShutdownWrite();
  Error err = s.server().ServeConn(watched);
  EXPECT_EQ(err.message(), c.err);
  auto lines = s.log().Messages();
  if (c.logged) {
    EXPECT_EQ(lines, std::vector<std::string>{"[ERR] socks: " + c.err});
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    WriteFails, ServeConnWriteFailTest,
    ::testing::Values(
        WriteFailCase{"MethodSelection", Greeting(), 0, "Failed to authenticate: write failed", true},
        WriteFailCase{"Refusal", B({5, 1, 2}), 0, "Failed to authenticate: No supported authentication mechanism", true},
        WriteFailCase{"Reply8", Greeting() + B({5, 1, 0, 7}), 1, "Failed to send reply: write failed", false},
        WriteFailCase{"Reply7ForUnknownCommand", Greeting() + RequestIPv4(9, {1, 2, 3, 4}, 1), 1,
                      "Failed to handle request: Failed to send reply: write failed", true},
        WriteFailCase{"Reply7ForBind", Greeting() + RequestIPv4(2, {1, 2, 3, 4}, 1), 1,
                      "Failed to handle request: Failed to send reply: write failed", true},
        WriteFailCase{"Reply4ForLookup", Greeting() + RequestName(1, kBadName, 1), 1,
                      "Failed to handle request: Failed to send reply: write failed", true}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the accept loop ----

TEST(ServeTest, ClosingTheListenerEndsServe) {
  TestServer s;
  Error err = s.Stop();
  EXPECT_TRUE(err == ErrClosed) << err.message();
}

TEST(ServeTest, ServesConnectionsAtOnce) {
  TestServer s;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(s.port()));
    clients.back()->Send(B({5, 1}));  // each stops half-way and holds its thread
  }
  for (auto& c : clients) {
    c->Send(B({0}) + RequestIPv4(2, {127, 0, 0, 1}, 1));
    EXPECT_EQ(c->Read(12), B({5, 0}) + Reply(7));
  }
}

TEST(ServeTest, ListenAndServeReturnsTheListenError) {
  auto taken = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  Config conf;
  testing::LogCapture log;
  conf.Logger = log.logger();
  auto server = std::move(*New(conf));
  Error err = server->ListenAndServe("tcp", (*taken)->Address()->String());
  EXPECT_NE(err.message().find("address already in use"), std::string_view::npos) << err.message();
  EXPECT_EQ(server->LiveThreads(), 0);
}

// Running out of descriptors pauses the loop instead of ending it.
TEST(ServeTest, OutOfDescriptorsWaitsAndAcceptsAgain) {
  TestServer s;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(s.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor below the lowest free one is free, so with the limit there
  // the next accept fails with "too many open files".
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  Sleep(200 * Millisecond);  // several accepts fail meanwhile
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0);

  ASSERT_FALSE(s.ServeEnded());
  ASSERT_TRUE(testing::SendAll(fd, Greeting() + RequestIPv4(2, {127, 0, 0, 1}, 1)));
  std::string got(12, '\0');
  size_t n = 0;
  while (n < got.size()) {
    ssize_t r = recv(fd, got.data() + n, got.size() - n, 0);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  EXPECT_EQ(got.substr(0, n), B({5, 0}) + Reply(7));
  EXPECT_FALSE(s.ServeEnded());
}

// A destination name may carry line breaks; the connection still leaves one
// log line, with each break written as \r or \n, so a client cannot forge
// lines. The resolver and the dial are fakes: no name leaves the process.
struct NameInLogCase {
  const char* name;
  std::string dest;  // the name the client asks for
  bool found;        // whether the resolver finds it (the dial then fails)
  std::string want;  // what the client gets back
  std::string log;   // the one log line after its date and time
};

class NameInLogTest : public ::testing::TestWithParam<NameInLogCase> {};

TEST_P(NameInLogTest, OneLinePerConnection) {
  class FakeResolver : public NameResolver {
   public:
    explicit FakeResolver(bool found) : found_(found) {}
    Resolved Resolve(Context ctx, std::string_view name) const override {
      if (!found_) return {ctx, IP(), Errorf("lookup %s: no such host", name)};
      return {ctx, IP::V4(127, 0, 0, 1), {}};
    }

   private:
    const bool found_;
  };
  const auto& c = GetParam();
  TestServer s([&](Config& conf) {
    conf.Resolver = std::make_shared<FakeResolver>(c.found);
    conf.Dial = [](Context, std::string_view, std::string_view) -> treacle::Result<std::shared_ptr<Conn>> {
      return Fail(Error::New("connection refused"));
    };
  });
  {
    Client client(s.port());
    client.Send(Greeting() + RequestName(1, c.dest, 80));
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), c.want);
  }
  s.WaitIdle();
  EXPECT_EQ(s.log().Messages(), std::vector<std::string>{c.log}) << s.log().Text();
}

const std::string kForged = "x\n2026/12/14 19:15:03 [ERR] socks: forged";
const std::string kForgedShown = "x\\n2026/12/14 19:15:03 [ERR] socks: forged";

INSTANTIATE_TEST_SUITE_P(
    Names, NameInLogTest,
    ::testing::Values(
        NameInLogCase{"LookupFails", kForged, false, B({5, 0}) + Reply(4),
                      "[ERR] socks: Failed to handle request: Failed to resolve destination '" + kForgedShown +
                          "': lookup " + kForgedShown + ": no such host"},
        NameInLogCase{"DialFails", "a\r\nb\r", true, B({5, 0}) + Reply(5),
                      "[ERR] socks: Failed to handle request: Connect to a\\r\\nb\\r (127.0.0.1):80 failed: "
                      "connection refused"},
        NameInLogCase{"EndsWithABreak", "host\n", false, B({5, 0}) + Reply(4),
                      "[ERR] socks: Failed to handle request: Failed to resolve destination 'host\\n': lookup "
                      "host\\n: no such host"}),
    [](const auto& i) { return std::string(i.param.name); });

// The default logger writes "YYYY/MM/DD HH:MM:SS [ERR] socks: ..." lines on
// standard output.
TEST(LogTest, DefaultLoggerWritesToStandardOutput) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fflush(stdout);
  int savedOut = dup(STDOUT_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  {
    TestServer s([](Config& c) { c.Logger = nullptr; });
    Client client(s.port());
    client.Send(B({4}));
    client.ShutdownWrite();
    (void)client.ReadAll();
    s.WaitIdle();
  }
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  close(pipeFds[1]);
  std::string out = testing::ReadToEnd(pipeFds[0]);
  close(pipeFds[0]);
  size_t stamp = testing::StampLength(out);
  EXPECT_GT(stamp, 0u) << out;
  EXPECT_EQ(out.substr(stamp), "[ERR] socks: Unsupported SOCKS version: [4]\n");
}

}  // namespace
}  // namespace treacle::socks5
