// The configuration defaults and method negotiation, on scripted readers.

#include <gtest/gtest.h>

#include "tests/socks5/harness.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::RecordingWriter;
using testing::ScriptedReader;

// An authenticator that records its use and answers as told.
class FakeAuth : public Authenticator {
 public:
  // An empty Error means Authenticate succeeds; any other value is returned as its failure.
  FakeAuth(uint8_t code, Error fail = {}) : code_(code), fail_(std::move(fail)) {}
  // The selection reply {5, code} is written before the failure is decided, so a failing method
  // still shows the client its choice, as the ClientOrderDecides case expects.
  Result<std::unique_ptr<AuthContext>> Authenticate(Reader&, Writer& writer) override {
    ++calls;
    const uint8_t reply[] = {5, code_};
    (void)writer.Write(reply);
    if (fail_) return Fail(fail_);
    return std::make_unique<AuthContext>(AuthContext{code_, {{"who", "fake"}}});
  }
  uint8_t GetCode() const override { return code_; }
  // Counts Authenticate calls, which the negotiation tests use to see which method ran.
  int calls = 0;

 private:
  uint8_t code_;
  Error fail_;
};

// Accepts every user and password; setting it shows that a credential store alone adds no method.
class AcceptAll : public CredentialStore {
 public:
  bool Valid(std::string_view, std::string_view) const override { return true; }
};

// New fills the defaults into the Config it is given and keeps a reference to that same record, as
// the address comparison shows.
TEST(NewTest, WritesTheDefaultsIntoTheCallersRecord) {
  Config conf;
  auto server = New(conf);
  ASSERT_TRUE(server);
  ASSERT_NE(*server, nullptr);
  EXPECT_EQ(&(*server)->config, &conf);

  // With no methods given, one no-auth authenticator is added and the rules allow all three
  // commands; Credentials, Rewriter, BindIP and Dial stay empty.
  ASSERT_EQ(conf.AuthMethods.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<NoAuthAuthenticator>(conf.AuthMethods[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<DNSResolver>(conf.Resolver), nullptr);
  auto rules = std::dynamic_pointer_cast<PermitCommand>(conf.Rules);
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->EnableConnect);
  EXPECT_TRUE(rules->EnableBind);
  EXPECT_TRUE(rules->EnableAssociate);
  EXPECT_NE(conf.Logger, nullptr);
  EXPECT_EQ(conf.Credentials, nullptr);
  EXPECT_EQ(conf.Rewriter, nullptr);
  EXPECT_TRUE(conf.BindIP.empty());
  EXPECT_FALSE(conf.Dial);

  // authMethods maps each method code to its authenticator, and the default one sits under code 0.
  const auto& table = (*server)->authMethods;
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, 0);
  EXPECT_EQ(table.begin()->second, conf.AuthMethods[0]);
}

TEST(NewTest, KeepsWhatTheCallerSet) {
  auto resolver = std::make_shared<DNSResolver>();
  auto rules = std::make_shared<PermitCommand>(true, false, false);
  auto logger = std::make_shared<treacle::Logger>(2, "x ", 0);
  auto method = std::make_shared<FakeAuth>(7);
  Config conf;
  conf.AuthMethods = {method};
  conf.Credentials = std::make_shared<AcceptAll>();
  conf.Resolver = resolver;
  conf.Rules = rules;
  conf.Logger = logger;
  auto server = New(conf);
  ASSERT_TRUE(server);
  // A method list that is not empty stays untouched; the store plays no part.
  ASSERT_EQ(conf.AuthMethods.size(), 1u);
  EXPECT_EQ(conf.AuthMethods[0], method);
  EXPECT_EQ(conf.Resolver, resolver);
  EXPECT_EQ(conf.Rules, rules);
  EXPECT_EQ(conf.Logger, logger);
  ASSERT_EQ((*server)->authMethods.size(), 1u);
  // The table is keyed by GetCode, here 7, not by the method's position in the list.
  EXPECT_EQ((*server)->authMethods.at(7), method);
}

// The table is filled in list order, so second replaces first under code 0, while the caller's
// list keeps all three entries.
TEST(NewTest, LaterAuthenticatorWithTheSameCodeWins) {
  auto first = std::make_shared<FakeAuth>(0);
  auto second = std::make_shared<FakeAuth>(0);
  auto other = std::make_shared<FakeAuth>(2);
  Config conf;
  conf.AuthMethods = {first, other, second};
  auto server = New(conf);
  ASSERT_TRUE(server);
  EXPECT_EQ(conf.AuthMethods.size(), 3u);
  ASSERT_EQ((*server)->authMethods.size(), 2u);
  EXPECT_EQ((*server)->authMethods.at(0), second);
  EXPECT_EQ((*server)->authMethods.at(2), other);
}

// No-auth writes the selection {5, 0} and returns an empty payload without reading, so the
// scripted bytes stay unread.
TEST(NoAuthTest, WritesTheSelectionAndReadsNothing) {
  NoAuthAuthenticator a;
  EXPECT_EQ(a.GetCode(), 0);
  ScriptedReader r({B({1, 2, 3})});
  RecordingWriter w;
  auto ctx = a.Authenticate(r, w);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)->Method, 0);
  EXPECT_TRUE((*ctx)->Payload.empty());
  EXPECT_EQ(r.Reads(), 0);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], B({5, 0}));

  RecordingWriter broken;
  broken.fail = Error::New("write: broken pipe");
  auto failed = a.Authenticate(r, broken);
  ASSERT_FALSE(failed);
  // A write error is returned as the same Error, compared by identity.
  EXPECT_TRUE(failed.error() == broken.fail);
}

// Each chunk is what one read of the scripted reader delivers; err is empty when reading should
// succeed.
struct MethodsCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string want;  // the method bytes
  std::string err;
};

class ReadMethodsTest : public ::testing::TestWithParam<MethodsCase> {};

// readMethods reads one count byte and then that many method bytes, possibly over several reads;
// Remaining being 0 shows it stops exactly after them.
TEST_P(ReadMethodsTest, CountThenMethods) {
  const auto& c = GetParam();
  ScriptedReader r(c.chunks);
  auto got = readMethods(r);
  if (!c.err.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), c.want);
  EXPECT_EQ(r.Remaining(), 0u);
}

// A read of zero bytes for the count gives no methods and no error. No bytes at all gives EOF, as
// does a count with nothing after it, while a list cut short gives unexpected EOF. Each case's
// name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Methods, ReadMethodsTest,
    ::testing::Values(MethodsCase{"One", {B({1, 0})}, B({0}), ""},
                      MethodsCase{"None", {B({0})}, "", ""},
                      MethodsCase{"Split", {B({3, 1}), B({3}), B({0})}, B({1, 3, 0}), ""},
                      MethodsCase{"All255", {B({255}) + std::string(255, '\x07')}, std::string(255, '\x07'), ""},
                      // Nothing delivered for the count: no methods.
                      MethodsCase{"EmptyCountRead", {""}, "", ""},
                      MethodsCase{"NoCount", {}, "", "EOF"},
                      MethodsCase{"NoMethods", {B({1})}, "", "EOF"},
                      MethodsCase{"MethodsCut", {B({3, 0})}, "", "unexpected EOF"}),
    [](const auto& i) { return std::string(i.param.name); });

// methods holds NMETHODS then METHODS; usedCode is the method code of the authenticator expected
// to run.
struct NegotiationCase {
  const char* name;
  std::string methods;  // NMETHODS and METHODS as the client sends them
  std::string reply;    // what the client receives
  std::string err;      // empty for success
  int usedCode;         // the authenticator that ran, or -1
};

class AuthenticateTest : public ::testing::TestWithParam<NegotiationCase> {};

// Server with methods 0 (no auth) and 2 (a fake that fails).
TEST_P(AuthenticateTest, FirstOfferedMethodTheServerHasDecides) {
  const auto& c = GetParam();
  auto noAuth = std::make_shared<FakeAuth>(0);
  auto userPass = std::make_shared<FakeAuth>(2, Error::New("bad credentials"));
  Config conf;
  conf.AuthMethods = {noAuth, userPass};
  // New succeeds for this config, so its result is taken without a check.
  auto server = std::move(*New(conf));
  // An empty script is end of stream at once.
  ScriptedReader r(c.methods.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.methods});
  RecordingWriter w;
  // The writer comes first in authenticate's arguments, the reader second.
  auto got = server->authenticate(w, r);
  std::string sent;
  // The writes are joined, so the reply compares the same however it was split.
  for (const auto& s : w.writes) sent += s;
  EXPECT_EQ(sent, c.reply);
  if (c.err.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->Method, c.usedCode);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Only the chosen authenticator runs, and at most once; with no acceptable method neither of
  // them runs.
  EXPECT_EQ(noAuth->calls, c.usedCode == 0 ? 1 : 0);
  EXPECT_EQ(userPass->calls, c.usedCode == 2 ? 1 : 0);
}

// The server picks the first code in the client's order that it has: for {2, 0} that is 2, whose
// fake writes {5, 2} and then fails. Unknown codes 1 and 3 are skipped, and with no match the
// reply is {5, 0xFF}. A list that ends early writes nothing and wraps the read error.
INSTANTIATE_TEST_SUITE_P(
    Negotiation, AuthenticateTest,
    ::testing::Values(
        NegotiationCase{"NoAuthOnly", B({1, 0}), B({5, 0}), "", 0},
        NegotiationCase{"ClientOrderDecides", B({2, 2, 0}), B({5, 2}), "bad credentials", 2},
        NegotiationCase{"UnknownFirst", B({3, 1, 3, 0}), B({5, 0}), "", 0},
        NegotiationCase{"NothingAcceptable", B({2, 1, 3}), B({5, 0xFF}), "No supported authentication mechanism", -1},
        NegotiationCase{"EmptyList", B({0}), B({5, 0xFF}), "No supported authentication mechanism", -1},
        NegotiationCase{"ListCut", B({3, 0}), "", "Failed to get auth methods: unexpected EOF", -1},
        NegotiationCase{"NoCount", "", "", "Failed to get auth methods: EOF", -1}),
    [](const auto& i) { return std::string(i.param.name); });

// The default config has only code 0, so a client offering only 2 gets the NoSupportedAuth value
// itself, not merely an equal text.
TEST(AuthenticateTest, NoAcceptableMethodIsTheSentinel) {
  Config conf;
  auto server = std::move(*New(conf));
  ScriptedReader r({B({1, 2})});
  RecordingWriter w;
  auto got = server->authenticate(w, r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == NoSupportedAuth);
  // The refusal stands even when its two bytes cannot be written.
  RecordingWriter broken;
  broken.fail = Error::New("write: broken pipe");
  // noAcceptableAuth returns the sentinel whether or not writing its refusal succeeds.
  EXPECT_TRUE(noAcceptableAuth(broken) == NoSupportedAuth);
}

// These are shared Error values whose texts appear in replies and log lines.
TEST(ErrorValuesTest, TextsAndIdentity) {
  EXPECT_EQ(UserAuthFailed.message(), "User authentication failed");
  EXPECT_EQ(NoSupportedAuth.message(), "No supported authentication mechanism");
  EXPECT_EQ(unrecognizedAddrType.message(), "Unrecognized address type");
  // Identity, not text, tells them apart.
  EXPECT_FALSE(Error::New("Unrecognized address type") == unrecognizedAddrType);
}

}  // namespace
}  // namespace treacle::socks5
