// Addresses, request parsing and reply encoding, on scripted readers and a
// recording writer.

#include <gtest/gtest.h>

#include "platform/format.h"
#include "tests/socks5/harness.h"

namespace treacle::socks5 {
namespace {

using testing::B;
using testing::RecordingWriter;
using testing::ScriptedReader;

// Builds the IPv4-mapped IPv6 form of an address; the cases below expect it to print, dial and
// encode exactly like the plain IPv4 address.
IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP::V4Mapped(a, b, c, d); }
// Dereferences the parse result unchecked, so it is used only with literals that parse.
IP V6(std::string_view text) { return *IP::Parse(text); }

// ---- the two text forms ----

struct FormCase {
  // Also becomes the test name suffix through the instantiation's naming lambda.
  const char* name;
  std::string fqdn;
  IP ip;
  int port;
  std::string display;
  // What Address() must give: the IP when present, otherwise the name; IPv6 and names holding a
  // colon are bracketed, e.g. "[a:b]:1".
  std::string dial;
};

class AddrSpecFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(AddrSpecFormTest, DisplayAndDialForms) {
  const auto& c = GetParam();
  // Aggregate order is name, IP, port, matching the case fields.
  AddrSpec a{c.fqdn, c.ip, c.port};
  EXPECT_EQ(a.String(), c.display);
  EXPECT_EQ(a.Address(), c.dial);
  // Formatting through %v must agree with String().
  EXPECT_EQ(Format("%v", a), c.display);
}

// The cases show an absent IP printing as <nil>, an empty name and IP dialing as ":53", and a
// negative port passing through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Forms, AddrSpecFormTest,
    ::testing::Values(FormCase{"IPv4", "", IP::V4(192, 0, 2, 7), 80, "192.0.2.7:80", "192.0.2.7:80"},
                      FormCase{"IPv4Mapped", "", Mapped(192, 0, 2, 7), 80, "192.0.2.7:80", "192.0.2.7:80"},
                      FormCase{"IPv6", "", V6("fd00::1"), 443, "fd00::1:443", "[fd00::1]:443"},
                      FormCase{"NameAndIP", "printer", IP::V4(192, 0, 2, 7), 631, "printer (192.0.2.7):631",
                               "192.0.2.7:631"},
                      FormCase{"NameOnly", "printer", IP(), 631, "printer (<nil>):631", "printer:631"},
                      FormCase{"Nothing", "", IP(), 53, "<nil>:53", ":53"},
                      FormCase{"NameWithColon", "a:b", IP(), 1, "a:b (<nil>):1", "[a:b]:1"},
                      FormCase{"NegativePort", "", IP::V4(10, 0, 0, 1), -1, "10.0.0.1:-1", "10.0.0.1:-1"},
                      FormCase{"ZeroGroupsShortened", "", V6("2001:db8::1:0:0:1"), 8, "2001:db8::1:0:0:1:8",
                               "[2001:db8::1:0:0:1]:8"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- reading a request ----

struct RequestCase {
  const char* name;
  // The scripted reader hands out exactly one chunk per Read call, so chunk boundaries decide how
  // short reads fall.
  std::vector<std::string> chunks;  // one per Read
  // Returned by every Read once the chunks run out.
  Error last;                       // after the chunks
  std::string err;                  // expected error text; empty for success
  // Checked by identity with unrecognizedAddrType, not by message text.
  bool unrecognized;                // the error is unrecognizedAddrType itself
  uint8_t command;
  std::string fqdn;
  IP ip;
  int port;
  // Shows NewRequest reads no further than it must; e.g. Version4 stops after the 3-byte header,
  // leaving 10 - 3 = 7.
  size_t left;  // bytes of the script not consumed
};

class NewRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(NewRequestTest, ReadsExactlyTheRequest) {
  const auto& c = GetParam();
  auto r = std::make_shared<ScriptedReader>(c.chunks, c.last);
  auto req = NewRequest(r);
  // Checked before the success/failure split, so over-reading is caught on both paths.
  EXPECT_EQ(r->Remaining(), c.left);
  if (!c.err.empty()) {
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), c.err);
    EXPECT_EQ(req.error() == unrecognizedAddrType, c.unrecognized);
    return;
  }
  ASSERT_TRUE(req) << req.error().message();
  const Request& q = **req;
  EXPECT_EQ(q.Version, 5);
  EXPECT_EQ(q.Command, c.command);
  ASSERT_NE(q.DestAddr, nullptr);
  EXPECT_EQ(q.DestAddr->FQDN, c.fqdn);
  EXPECT_EQ(q.DestAddr->IP, c.ip);
  EXPECT_EQ(q.DestAddr->Port, c.port);
  // The request keeps the very reader it was parsed from.
  EXPECT_EQ(q.bufConn, r);
  // NewRequest itself leaves the authentication, remote and resolved-destination fields null.
  EXPECT_EQ(q.AuthContext, nullptr);
  EXPECT_EQ(q.RemoteAddr, nullptr);
  EXPECT_EQ(q.realDestAddr, nullptr);
}

// A read error other than EOF, used to check that such errors pass through.
const Error kBroken = Error::New("read: broken pipe");
// 255 zero bytes: the longest name a one-byte length can express.
const std::string k255(255, '\0');

INSTANTIATE_TEST_SUITE_P(
    Requests, NewRequestTest,
    ::testing::Values(
        RequestCase{"IPv4", {B({5, 1, 0, 1, 192, 0, 2, 7, 0x01, 0xBB})}, ErrEOF, "", false, 1, "",
                    IP::V4(192, 0, 2, 7), 443, 0},
        RequestCase{"IPv6", {B({5, 1, 0, 4}) + std::string(15, '\0') + B({1, 0, 80})}, ErrEOF, "", false, 1, "",
                    V6("::1"), 80, 0},
        RequestCase{"Name", {B({5, 2, 0, 3, 7}) + "printer" + B({2, 0x77})}, ErrEOF, "", false, 2, "printer", IP(),
                    631, 0},
        RequestCase{"EmptyName", {B({5, 1, 0, 3, 0, 0, 53})}, ErrEOF, "", false, 1, "", IP(), 53, 0},
        RequestCase{"LongestName", {B({5, 1, 0, 3, 255}) + k255 + B({0, 1})}, ErrEOF, "", false, 1, k255, IP(), 1, 0},
        RequestCase{"NameWithColonAndZero", {B({5, 1, 0, 3, 3}) + std::string("a\0:", 3) + B({0, 2})}, ErrEOF, "",
                    false, 1, std::string("a\0:", 3), IP(), 2, 0},
        RequestCase{"ReservedFF", {B({5, 1, 0xFF, 1, 1, 2, 3, 4, 0, 9})}, ErrEOF, "", false, 1, "", IP::V4(1, 2, 3, 4),
                    9, 0},
        RequestCase{"AnyCommand", {B({5, 0xEE, 0, 1, 1, 2, 3, 4, 0, 9})}, ErrEOF, "", false, 0xEE, "",
                    IP::V4(1, 2, 3, 4), 9, 0},
        RequestCase{"PayloadStaysBehind", {B({5, 1, 0, 1, 1, 2, 3, 4, 0, 9}) + "payload"}, ErrEOF, "", false, 1, "",
                    IP::V4(1, 2, 3, 4), 9, 7},
        RequestCase{"ByteAtATime", {B({5}), B({1}), B({0}), B({1}), B({1}), B({2}), B({3}), B({4}), B({0}), B({9})},
                    ErrEOF, "", false, 1, "", IP::V4(1, 2, 3, 4), 9, 0},
        // A read that delivers nothing and no error leaves the last value in
        // the one-byte buffer: the address type 3 becomes the name length.
        RequestCase{"EmptyReadAtNameLength", {B({5, 1, 0, 3}), "", "abc" + B({0, 7})}, ErrEOF, "", false, 1, "abc", IP(),
                    7, 0},
        RequestCase{"NoHeader", {}, ErrEOF, "Failed to get command version: EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"HeaderCut", {B({5, 1})}, ErrEOF, "Failed to get command version: unexpected EOF", false, 0, "",
                    IP(), 0, 0},
        RequestCase{"HeaderReadFails", {B({5})}, kBroken, "Failed to get command version: read: broken pipe", false, 0,
                    "", IP(), 0, 0},
        RequestCase{"Version4", {B({4, 1, 0, 1, 1, 2, 3, 4, 0, 9})}, ErrEOF, "Unsupported command version: 4", false, 0,
                    "", IP(), 0, 7},
        RequestCase{"NoAddrType", {B({5, 1, 0})}, ErrEOF, "EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"AddrType0", {B({5, 1, 0, 0, 1, 2, 3, 4, 0, 9})}, ErrEOF, "Unrecognized address type", true, 0, "",
                    IP(), 0, 6},
        RequestCase{"AddrType2", {B({5, 1, 0, 2, 1, 2, 3, 4, 0, 9})}, ErrEOF, "Unrecognized address type", true, 0, "",
                    IP(), 0, 6},
        RequestCase{"AddrType5", {B({5, 1, 0, 5, 1, 2, 3, 4, 0, 9})}, ErrEOF, "Unrecognized address type", true, 0, "",
                    IP(), 0, 6},
        RequestCase{"AddrTypeFF", {B({5, 1, 0, 0xFF})}, ErrEOF, "Unrecognized address type", true, 0, "", IP(), 0, 0},
        // Nothing delivered at the address type: it stays 0.
        RequestCase{"EmptyReadAtAddrType", {B({5, 1, 0}), "", B({1, 1, 2, 3, 4, 0, 9})}, ErrEOF,
                    "Unrecognized address type", true, 0, "", IP(), 0, 7},
        RequestCase{"NoIPv4", {B({5, 1, 0, 1})}, ErrEOF, "EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"IPv4Cut", {B({5, 1, 0, 1, 1, 2})}, ErrEOF, "unexpected EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"IPv6Cut", {B({5, 1, 0, 4}) + std::string(15, '\0')}, ErrEOF, "unexpected EOF", false, 0, "", IP(),
                    0, 0},
        RequestCase{"NoNameLength", {B({5, 1, 0, 3})}, ErrEOF, "EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"NoName", {B({5, 1, 0, 3, 4})}, ErrEOF, "EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"NameCut", {B({5, 1, 0, 3, 4}) + "ab"}, ErrEOF, "unexpected EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"NoPort", {B({5, 1, 0, 1, 1, 2, 3, 4})}, ErrEOF, "EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"PortCut", {B({5, 1, 0, 1, 1, 2, 3, 4, 0})}, ErrEOF, "unexpected EOF", false, 0, "", IP(), 0, 0},
        RequestCase{"AddressReadFails", {B({5, 1, 0, 1, 1})}, kBroken, "read: broken pipe", false, 0, "", IP(), 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Errors from the address come back as the very error values, unwrapped.
TEST(NewRequestTest, AddressErrorsAreNotWrapped) {
  // No address type gives ErrEOF, a cut IPv4 address gives ErrUnexpectedEOF, and a failing read
  // gives kBroken itself.
  auto eof = NewRequest(std::make_shared<ScriptedReader>(std::vector<std::string>{B({5, 1, 0})}));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error() == ErrEOF);
  auto cut = NewRequest(std::make_shared<ScriptedReader>(std::vector<std::string>{B({5, 1, 0, 1, 1})}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error() == ErrUnexpectedEOF);
  auto broken = NewRequest(std::make_shared<ScriptedReader>(std::vector<std::string>{B({5, 1, 0, 1})}, kBroken));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error() == kBroken);
}

// ---- writing a reply ----

struct ReplyCase {
  const char* name;
  uint8_t code;
  // When true, sendReply gets a null address and must still encode a full reply.
  bool noAddress;
  AddrSpec addr;
  // The exact bytes of the one expected write.
  std::string want;  // the single write; empty when nothing may be written
  // Expected error text; empty when the reply succeeds.
  std::string err;
};

class SendReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SendReplyTest, OneWriteOfTheWholeReply) {
  const auto& c = GetParam();
  RecordingWriter w;
  // The address is passed by pointer; null stands for "no address".
  Error err = sendReply(w, c.code, c.noAddress ? nullptr : &c.addr);
  EXPECT_EQ(err.message(), c.err);
  // When the address cannot be encoded nothing at all reaches the writer, so the client never sees
  // a partial reply.
  if (c.want.empty()) {
    EXPECT_TRUE(w.writes.empty());
  } else {
    // The whole reply must go out in a single Write call.
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SendReplyTest,
    ::testing::Values(
        ReplyCase{"NoAddress", 8, true, {}, B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
        ReplyCase{"IPv4", 0, false, {"", IP::V4(192, 0, 2, 7), 1}, B({5, 0, 0, 1, 0xC0, 0, 2, 7, 0, 1}), ""},
        ReplyCase{"IPv4Mapped", 0, false, {"", Mapped(192, 0, 2, 7), 0x1F90}, B({5, 0, 0, 1, 0xC0, 0, 2, 7, 0x1F, 0x90}),
                  ""},
        ReplyCase{"IPv6", 0, false, {"", V6("fd00::1"), 443},
                  B({5, 0, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}), ""},
        ReplyCase{"NameWinsOverIP", 0, false, {"host", IP::V4(1, 2, 3, 4), 80},
                  B({5, 0, 0, 3, 4}) + "host" + B({0, 80}), ""},
        ReplyCase{"PortLow16Bits", 0, false, {"", IP::V4(1, 2, 3, 4), 0x12345}, B({5, 0, 0, 1, 1, 2, 3, 4, 0x23, 0x45}),
                  ""},
        ReplyCase{"NoIPNoName", 0, false, {"", IP(), 80}, "", "Failed to format address: <nil>:80"},
        ReplyCase{"OddLengthIP", 0, false, {"", IP({1, 2, 3}), 80}, "", "Failed to format address: ?010203:80"},
        ReplyCase{"NameTooLong", 0, false, {std::string(256, 'a'), IP(), 1}, "",
                  "Failed to format address: " + std::string(256, 'a') + " (<nil>):1"}),
    [](const auto& i) { return std::string(i.param.name); });

// A write error comes back as the same error value, without the "Failed to format address:" style
// prefix that encoding errors get.
TEST(SendReplyTest, WriteErrorIsReturnedUnchanged) {
  RecordingWriter w;
  w.fail = Error::New("write: connection reset by peer");
  Error err = sendReply(w, 4, nullptr);
  EXPECT_TRUE(err == w.fail);
}

}  // namespace
}  // namespace treacle::socks5
