// The username/password method: the exchange on scripted readers, and the
// same exchange black-box against a server configured with a credential
// store, over loopback sockets and through curl.

#include <unistd.h>

#include <atomic>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/userpass.h"
#include "tests/socks5/harness.h"
#include "tests/support/http_server.h"
#include "tests/support/subprocess.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::Client;
using testing::Dest;
using testing::RecordingWriter;
using testing::RequestIPv4;
using testing::ScriptedReader;
using testing::TestServer;

// True when `got` holds the same bytes as `want`. The time taken depends on
// the length of `got` (which the client chose) and not on where the texts
// differ, so a client cannot find a password byte by byte from the timing.
bool ConstantTimeEqual(std::string_view want, std::string_view got) {
  size_t diff = want.size() ^ got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    // Against an empty `want` every byte is compared with 0; the size
    // difference already decides.
    const uint8_t w = want.empty() ? 0 : static_cast<uint8_t>(want[i % want.size()]);
    diff |= static_cast<uint8_t>(w ^ static_cast<uint8_t>(got[i]));
  }
  return diff == 0;
}

// A credential store over fixed pairs, compared byte for byte. Every pair is
// looked at on every call, so the time does not tell which user matched. It
// records the user names it was asked about, never a password. Safe to call
// from several connection threads at once.
class PairStore : public CredentialStore {
 public:
  explicit PairStore(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  bool Valid(std::string_view user, std::string_view password) const override {
    bool ok = false;
    for (const auto& [u, p] : pairs_) {
      const bool match = (u == user) & ConstantTimeEqual(p, password);
      ok = ok | match;
    }
    std::lock_guard lock(mu_);
    asked_.emplace_back(user);
    return ok;
  }

  // The user names asked about, in call order.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t Calls() const { return Asked().size(); }

 private:
  const std::vector<std::pair<std::string, std::string>> pairs_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;  // guarded by mu_
};

const std::string kUser = "alice";
const std::string kPassword = "Zq7#Xw!9";
const std::string kLongUser(255, 'u');
const std::string kLongPassword(255, 'Q');
const std::string kZeroUser("bo\0b", 4);
const std::string kZeroPassword("pw\0rd", 5);
// PLEN read that delivers nothing leaves the version byte 1 in its place.
const std::string kOneUser = "plen";
const std::string kOnePassword = "1";

std::shared_ptr<PairStore> MakeStore() {
  return std::make_shared<PairStore>(std::vector<std::pair<std::string, std::string>>{
      {kUser, kPassword}, {"", ""}, {kLongUser, kLongPassword}, {kZeroUser, kZeroPassword}, {kOneUser, kOnePassword}});
}

// The sub-negotiation as a client sends it.
std::string SubNegotiation(std::string_view user, std::string_view password) {
  return B({1, static_cast<int>(user.size())}) + std::string(user) + B({static_cast<int>(password.size())}) +
         std::string(password);
}

// The greeting that offers the username/password method alone.
std::string GreetingUserPass() { return B({5, 1, 2}); }

// True when no secret the tests send shows in `text`, not even a piece.
void ExpectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find("Zq7"), std::string::npos) << text;
  EXPECT_EQ(text.find("Xw!9"), std::string::npos) << text;
  EXPECT_EQ(text.find("QQQQ"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("curl-Secret"), std::string::npos) << text;
  EXPECT_EQ(text.find(kUser), std::string::npos) << text;
}

// Test cases print as their name alone: gtest would otherwise dump their
// bytes, passwords included, into its output.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// ---- the test store itself ----

TEST(ConstantTimeEqualTest, BytesAndLengths) {
  struct Case {
    std::string want, got;
    bool equal;
  };
  const Case cases[] = {
      {"secret", "secret", true},        {"", "", true},
      {"secret", "Secret", false},       {"secret", "secreT", false},
      {"secret", "secre", false},        {"secret", "secrets", false},
      {"", "x", false},                  {"x", "", false},
      {kZeroPassword, kZeroPassword, true}, {kZeroPassword, std::string("pw\0rD", 5), false},
      // A repeat of the stored text is not the stored text.
      {"ab", "abab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.want, c.got), c.equal) << "'" << c.want << "' vs '" << c.got << "'";
  }
}

// ---- the authenticator on scripted readers ----

TEST(CredentialsRefTest, RefusesANullStoreAndSharesAGivenOne) {
  EXPECT_FALSE(CredentialsRef::From(nullptr));
  auto store = MakeStore();
  auto ref = CredentialsRef::From(store);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->get(), store.get());
  // Moving copies, so no reference is ever left empty.
  CredentialsRef moved = std::move(*ref);
  EXPECT_EQ(moved.get(), store.get());
  EXPECT_EQ(ref->get(), store.get());
}

TEST(UserPassTest, CodeIsTwoAndTheStoreIsShared) {
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  EXPECT_EQ(a.GetCode(), 2);
  EXPECT_EQ(a.Credentials.get(), store.get());
  EXPECT_EQ(store.use_count(), 2);
}

TEST(UserPassTest, ConfiguredStoreBecomesTheOnlyMethod) {
  auto store = MakeStore();
  Config conf;
  conf.Credentials = store;
  auto server = New(conf);
  ASSERT_TRUE(server);
  ASSERT_EQ(conf.AuthMethods.size(), 1u);
  auto method = std::dynamic_pointer_cast<UserPassAuthenticator>(conf.AuthMethods[0]);
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->Credentials.get(), store.get());
  const auto& table = (*server)->authMethods;
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, 2);
  EXPECT_EQ(table.begin()->second, conf.AuthMethods[0]);
}

struct AcceptCase {
  const char* name;
  std::vector<std::string> chunks;  // one per Read; an empty one delivers nothing
  std::string user;                 // the user the store accepts
  size_t left;                      // bytes that must stay unread
};

class UserPassAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(UserPassAcceptTest, ContextNamesTheUser) {
  const auto& c = GetParam();
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  ScriptedReader r(c.chunks);
  RecordingWriter w;
  auto ctx = a.Authenticate(r, w);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ((*ctx)->Method, 2);
  ASSERT_EQ((*ctx)->Payload.size(), 1u);
  EXPECT_EQ((*ctx)->Payload.at("Username"), c.user);
  EXPECT_EQ(w.writes, (std::vector<std::string>{B({5, 2}), B({1, 0})}));
  EXPECT_EQ(store->Asked(), std::vector<std::string>{c.user});
  EXPECT_EQ(r.Remaining(), c.left);
}

std::vector<std::string> OneBytePerChunk(const std::string& s) {
  std::vector<std::string> out;
  for (char ch : s) out.emplace_back(1, ch);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, UserPassAcceptTest,
    ::testing::Values(
        AcceptCase{"Plain", {SubNegotiation(kUser, kPassword)}, kUser, 0},
        AcceptCase{"OneBytePerRead", OneBytePerChunk(SubNegotiation(kUser, kPassword)), kUser, 0},
        AcceptCase{"EmptyNameAndPassword", {B({1, 0, 0})}, "", 0},
        AcceptCase{"Longest", {SubNegotiation(kLongUser, kLongPassword)}, kLongUser, 0},
        AcceptCase{"ZeroBytesInside", {SubNegotiation(kZeroUser, kZeroPassword)}, kZeroUser, 0},
        // Nothing beyond the password is read: the request waits its turn.
        AcceptCase{"RequestStaysUnread",
                   {SubNegotiation(kUser, kPassword) + RequestIPv4(1, {127, 0, 0, 1}, 80)},
                   kUser,
                   10},
        // The read of PLEN delivers nothing and no error: byte 0 still holds
        // the version, 1, so one password byte is read and the rest stays.
        AcceptCase{"PlenReadDeliversNothing", {B({1, 4}) + kOneUser, "", kOnePassword + "XYZ"}, kOneUser, 3}),
    [](const auto& i) { return std::string(i.param.name); });

const Error kReadError = Error::New("read: connection reset by peer");

struct ReadFailCase {
  const char* name;
  std::vector<std::string> chunks;
  Error last;  // what every Read after the chunks reports
  Error want;  // the very error returned
};

class UserPassReadFailTest : public ::testing::TestWithParam<ReadFailCase> {};

// Read errors come back unchanged, after 05 02 and nothing else, and the
// store is not asked.
TEST_P(UserPassReadFailTest, ReturnsTheReadError) {
  const auto& c = GetParam();
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  ScriptedReader r(c.chunks, c.last);
  RecordingWriter w;
  auto ctx = a.Authenticate(r, w);
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error() == c.want) << ctx.error().message();
  EXPECT_EQ(w.writes, std::vector<std::string>{B({5, 2})});
  EXPECT_EQ(store->Calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, UserPassReadFailTest,
    ::testing::Values(ReadFailCase{"EndBeforeVer", {}, ErrEOF, ErrEOF},
                      ReadFailCase{"EndAfterVer", {B({1})}, ErrEOF, ErrUnexpectedEOF},
                      ReadFailCase{"EndBeforeName", {B({1, 5})}, ErrEOF, ErrEOF},
                      ReadFailCase{"EndWithinName", {B({1, 5}) + "al"}, ErrEOF, ErrUnexpectedEOF},
                      ReadFailCase{"EndBeforePlen", {B({1, 5}) + kUser}, ErrEOF, ErrEOF},
                      ReadFailCase{"EndBeforePassword", {B({1, 5}) + kUser + B({8})}, ErrEOF, ErrEOF},
                      ReadFailCase{"EndWithinPassword", {B({1, 5}) + kUser + B({8}) + "Zq"}, ErrEOF, ErrUnexpectedEOF},
                      ReadFailCase{"ErrorInHeader", {B({1})}, kReadError, kReadError},
                      ReadFailCase{"ErrorInName", {B({1, 5}) + "al"}, kReadError, kReadError},
                      ReadFailCase{"ErrorAtPlen", {B({1, 5}) + kUser}, kReadError, kReadError},
                      ReadFailCase{"ErrorInPassword", {B({1, 5}) + kUser + B({8})}, kReadError, kReadError}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(UserPassTest, RejectionIsTheSentinel) {
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  ScriptedReader r({SubNegotiation(kUser, "Zq7#Xw!8")});
  RecordingWriter w;
  auto ctx = a.Authenticate(r, w);
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error() == UserAuthFailed);
  EXPECT_EQ(w.writes, (std::vector<std::string>{B({5, 2}), B({1, 1})}));
}

TEST(UserPassTest, UnsupportedVersionReadsNoFurther) {
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  ScriptedReader r({B({5, 5}) + kUser});
  RecordingWriter w;
  auto ctx = a.Authenticate(r, w);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message(), "Unsupported auth version: 5");
  EXPECT_EQ(w.writes, std::vector<std::string>{B({5, 2})});
  EXPECT_EQ(r.Remaining(), kUser.size());
}

// A writer whose writes succeed `okWrites` times and then fail.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t okWrites) : okWrites_(okWrites) {}
  IOResult Write(std::span<const uint8_t> p) override {
    if (writes.size() >= okWrites_) return {0, err};
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::vector<std::string> writes;
  const Error err = Error::New("write: broken pipe");

 private:
  size_t okWrites_;
};

struct WriteFailCase {
  const char* name;
  size_t okWrites;
  std::string password;
  size_t storeCalls;
  size_t reads;  // bytes taken from the reader
};

class UserPassWriteFailTest : public ::testing::TestWithParam<WriteFailCase> {};

// A failed write ends the exchange with that write's error, never with a
// context, and not with UserAuthFailed either.
TEST_P(UserPassWriteFailTest, ReturnsTheWriteError) {
  const auto& c = GetParam();
  auto store = MakeStore();
  UserPassAuthenticator a(*CredentialsRef::From(store));
  const std::string sent = SubNegotiation(kUser, c.password);
  ScriptedReader r({sent});
  FailingWriter w(c.okWrites);
  auto ctx = a.Authenticate(r, w);
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error() == w.err) << ctx.error().message();
  EXPECT_EQ(store->Calls(), c.storeCalls);
  EXPECT_EQ(sent.size() - r.Remaining(), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Exchange, UserPassWriteFailTest,
                         ::testing::Values(WriteFailCase{"Selection", 0, kPassword, 0, 0},
                                           WriteFailCase{"SuccessStatus", 1, kPassword, 1, 16},
                                           WriteFailCase{"FailureStatus", 1, "wrong", 1, 13}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- black-box: a server configured with the store ----

struct ServeCase {
  const char* name;
  std::string send;  // everything the client sends before closing its side
  std::string want;  // everything it receives before the server closes
  std::string err;   // the error in the log line; empty: no line
  size_t storeCalls;
};

class UserPassServeTest : public ::testing::TestWithParam<ServeCase> {
 protected:
  std::shared_ptr<PairStore> store = MakeStore();
  TestServer server{[this](Config& conf) { conf.Credentials = store; }};
};

TEST_P(UserPassServeTest, RepliesAndLog) {
  const auto& c = GetParam();
  {
    Client client(server.port());
    client.Send(c.send);
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), c.want);
  }
  server.WaitIdle();
  auto lines = server.log().Messages();
  if (c.err.empty()) {
    EXPECT_TRUE(lines.empty()) << server.log().Text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << server.log().Text();
    EXPECT_EQ(lines[0], "[ERR] socks: Failed to authenticate: " + c.err);
  }
  EXPECT_EQ(store->Calls(), c.storeCalls);
  ExpectNoSecrets(server.log().Text());
}

const std::string kSelected = B({5, 2});
const std::string kGood = SubNegotiation(kUser, kPassword);

INSTANTIATE_TEST_SUITE_P(
    Exchange, UserPassServeTest,
    ::testing::Values(
        ServeCase{"EndBeforeVer", GreetingUserPass(), kSelected, "EOF", 0},
        ServeCase{"EndAfterVer", GreetingUserPass() + B({1}), kSelected, "unexpected EOF", 0},
        ServeCase{"Version5", GreetingUserPass() + B({5, 5}), kSelected, "Unsupported auth version: 5", 0},
        ServeCase{"Version255", GreetingUserPass() + B({255, 0}), kSelected, "Unsupported auth version: 255", 0},
        ServeCase{"EndBeforeName", GreetingUserPass() + B({1, 5}), kSelected, "EOF", 0},
        ServeCase{"EndWithinName", GreetingUserPass() + B({1, 5}) + "ali", kSelected, "unexpected EOF", 0},
        ServeCase{"EndBeforePlen", GreetingUserPass() + B({1, 5}) + kUser, kSelected, "EOF", 0},
        ServeCase{"EndBeforePassword", GreetingUserPass() + B({1, 5}) + kUser + B({8}), kSelected, "EOF", 0},
        ServeCase{"EndWithinPassword", GreetingUserPass() + B({1, 5}) + kUser + B({8}) + "Zq7", kSelected,
                  "unexpected EOF", 0},
        ServeCase{"WrongPassword", GreetingUserPass() + SubNegotiation(kUser, "Zq7#Xw!8"), kSelected + B({1, 1}),
                  "User authentication failed", 1},
        ServeCase{"UnknownUser", GreetingUserPass() + SubNegotiation("mallory", kPassword), kSelected + B({1, 1}),
                  "User authentication failed", 1},
        ServeCase{"PasswordOfAnotherUser", GreetingUserPass() + SubNegotiation(kLongUser, kPassword),
                  kSelected + B({1, 1}), "User authentication failed", 1},
        // Accepted, then the client ends before its request: not logged.
        ServeCase{"AcceptedThenNoRequest", GreetingUserPass() + kGood, kSelected + B({1, 0}), "", 1},
        // With a store configured, method 2 is the only one.
        ServeCase{"OffersNoAuthOnly", B({5, 1, 0}), B({5, 0xFF}), "No supported authentication mechanism", 0},
        ServeCase{"OffersNoAuthThenUserPass", B({5, 2, 0, 2}) + SubNegotiation(kUser, "nope"), kSelected + B({1, 1}),
                  "User authentication failed", 1}),
    [](const auto& i) { return std::string(i.param.name); });

struct ConnectCase {
  const char* name;
  std::string greeting;
  std::string user, password;
};

class UserPassConnectTest : public ::testing::TestWithParam<ConnectCase> {};

// An accepted client goes on to its CONNECT; the store saw the user name
// whole, and nothing is logged.
TEST_P(UserPassConnectTest, AcceptedClientConnects) {
  const auto& c = GetParam();
  Dest dest(Dest::Echo);
  auto store = MakeStore();
  TestServer s([&](Config& conf) { conf.Credentials = store; });
  {
    Client client(s.port());
    client.Send(c.greeting);
    EXPECT_EQ(client.Read(2), kSelected);
    client.Send(SubNegotiation(c.user, c.password));
    EXPECT_EQ(client.Read(2), B({1, 0}));
    client.Send(RequestIPv4(1, {127, 0, 0, 1}, dest.port()));
    EXPECT_EQ(client.Read(10).substr(0, 4), B({5, 0, 0, 1}));
    client.Send("ping");
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "ping");
  }
  s.WaitIdle();
  EXPECT_EQ(store->Asked(), std::vector<std::string>{c.user});
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

INSTANTIATE_TEST_SUITE_P(Exchange, UserPassConnectTest,
                         ::testing::Values(ConnectCase{"Plain", GreetingUserPass(), kUser, kPassword},
                                           ConnectCase{"EmptyNameAndPassword", GreetingUserPass(), "", ""},
                                           ConnectCase{"Longest", GreetingUserPass(), kLongUser, kLongPassword},
                                           ConnectCase{"ZeroBytesInside", GreetingUserPass(), kZeroUser, kZeroPassword},
                                           ConnectCase{"OffersBoth", B({5, 2, 0, 2}), kUser, kPassword}),
                         [](const auto& i) { return std::string(i.param.name); });

// Greeting, sub-negotiation, request and payload in one segment: the request
// is parsed from the buffer after 01 00, and the payload is relayed.
TEST(UserPassServerTest, PipelinedWithTheRequest) {
  Dest dest(Dest::Echo);
  auto store = MakeStore();
  TestServer s([&](Config& conf) { conf.Credentials = store; });
  {
    Client client(s.port());
    client.Send(GreetingUserPass() + kGood + RequestIPv4(1, {127, 0, 0, 1}, dest.port()) + "early payload");
    EXPECT_EQ(client.Read(8), kSelected + B({1, 0}) + B({5, 0, 0, 1}));
    (void)client.Read(6);  // the rest of the success reply
    EXPECT_EQ(client.Read(13), "early payload");
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "");
  }
  s.WaitIdle();
  EXPECT_EQ(store->Calls(), 1u);
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
}

// The no-authentication method, watched.
class CountingNoAuth : public NoAuthAuthenticator {
 public:
  Result<std::unique_ptr<AuthContext>> Authenticate(Reader& reader, Writer& writer) override {
    calls.fetch_add(1);
    return NoAuthAuthenticator::Authenticate(reader, writer);
  }
  std::atomic<int> calls{0};
};

// With methods 0 and 2 and a client that offers 02 00, a failed check ends
// the connection: method 0 is never tried.
TEST(UserPassServerTest, NoFallBackToNoAuth) {
  auto store = MakeStore();
  auto noAuth = std::make_shared<CountingNoAuth>();
  TestServer s([&](Config& conf) {
    conf.AuthMethods = {noAuth, std::make_shared<UserPassAuthenticator>(*CredentialsRef::From(store))};
  });
  {
    Client client(s.port());
    client.Send(B({5, 2, 2, 0}) + SubNegotiation(kUser, "Zq7#Xw!0") + B({5, 1, 0}));
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), kSelected + B({1, 1}));
  }
  s.WaitIdle();
  EXPECT_EQ(noAuth->calls.load(), 0);
  EXPECT_EQ(store->Calls(), 1u);
  auto lines = s.log().Messages();
  ASSERT_EQ(lines.size(), 1u) << s.log().Text();
  EXPECT_EQ(lines[0], "[ERR] socks: Failed to authenticate: User authentication failed");
  ExpectNoSecrets(s.log().Text());
}

// One authenticator serves many connections at once, accepted and rejected
// mixed; each gets its own verdict.
TEST(UserPassServerTest, ConcurrentClients) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  auto store = MakeStore();
  TestServer s([&](Config& conf) { conf.Credentials = store; });
  std::vector<std::string> got(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool good = i % 2 == 0;
        Client client(s.port());
        client.Send(GreetingUserPass() + SubNegotiation(kUser, good ? kPassword : "Zq7#Xw!1"));
        client.ShutdownWrite();
        got[t * kPerThread + i] = client.ReadAll();
      }
    });
  }
  for (auto& th : threads) th.join();
  s.WaitIdle();
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    const bool good = (k % kPerThread) % 2 == 0;
    EXPECT_EQ(got[k], kSelected + B({1, good ? 0 : 1})) << k;
  }
  EXPECT_EQ(store->Calls(), static_cast<size_t>(kThreads * kPerThread));
  auto lines = s.log().Messages();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread / 2));
  for (const auto& line : lines) EXPECT_EQ(line, "[ERR] socks: Failed to authenticate: User authentication failed");
  ExpectNoSecrets(s.log().Text());
}

// ---- curl with a user name and password ----

const char* const kCurl = "/usr/bin/curl";
const std::string kCurlPassword = "curl-Secret#9";
const std::string kCurlPasswordInUrl = "curl-Secret%239";  // '#' escaped

struct CurlCase {
  const char* name;
  bool inUrl;            // credentials in the proxy URL, else --socks5 with --proxy-user
  std::string userPass;  // "user:password", or empty for none
  std::string logErr;    // the error in the log line; empty: success, no line
};

class UserPassCurlTest : public ::testing::TestWithParam<CurlCase> {};

TEST_P(UserPassCurlTest, AuthenticatesAgainstTheStore) {
  if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const auto& c = GetParam();
  treacle::testing::HttpServer web;
  auto store = std::make_shared<PairStore>(std::vector<std::pair<std::string, std::string>>{{kUser, kCurlPassword}});
  TestServer s([&](Config& conf) { conf.Credentials = store; });

  std::vector<std::string> args = {kCurl, "--silent", "--show-error", "--max-time", "60"};
  if (c.inUrl) {
    args.insert(args.end(), {"--proxy", "socks5://" + c.userPass + "@" + s.address()});
  } else {
    args.insert(args.end(), {"--socks5", s.address()});
    if (!c.userPass.empty()) args.insert(args.end(), {"--proxy-user", c.userPass});
  }
  args.push_back(web.url("/"));
  auto r = treacle::testing::RunProcess(args, 120000);
  s.WaitIdle();

  auto lines = s.log().Messages();
  if (c.logErr.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    EXPECT_TRUE(lines.empty()) << s.log().Text();
    EXPECT_EQ(store->Asked(), std::vector<std::string>{kUser});
  } else {
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(web.Requests(), 0);
    ASSERT_EQ(lines.size(), 1u) << s.log().Text();
    EXPECT_EQ(lines[0], "[ERR] socks: Failed to authenticate: " + c.logErr);
  }
  ExpectNoSecrets(s.log().Text());
}

INSTANTIATE_TEST_SUITE_P(
    Curl, UserPassCurlTest,
    ::testing::Values(CurlCase{"UserInProxyUrl", true, kUser + ":" + kCurlPasswordInUrl, ""},
                      CurlCase{"ProxyUserOption", false, kUser + ":" + kCurlPassword, ""},
                      CurlCase{"WrongPassword", true, kUser + ":curl-Secret%2310", "User authentication failed"},
                      CurlCase{"NoCredentials", false, "", "No supported authentication mechanism"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace treacle::socks5
