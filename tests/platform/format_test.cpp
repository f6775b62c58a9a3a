/*
 * Checks Format, a printf-like formatter. %v, %d and %s each take the next argument: byte vectors
 * print as bracketed, space-separated numbers, uint8_t prints as a number, errors print as their
 * message, and IPs and TCP addresses print as their text. %% gives one percent sign, a verb with
 * no argument left gives %!v(MISSING), and a lone trailing percent is kept.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include "platform/ip.h"
#include "platform/net.h"

namespace treacle {
namespace {

TEST(Format, Verbs) {
  std::vector<uint8_t> four = {4};
  std::vector<uint8_t> two = {5, 1};
  std::vector<uint8_t> none;
  EXPECT_EQ(Format("Unsupported SOCKS version: %v", four), "Unsupported SOCKS version: [4]");
  EXPECT_EQ(Format("%v", two), "[5 1]");
  EXPECT_EQ(Format("%v", none), "[]");
  EXPECT_EQ(Format("Unsupported auth version: %v", uint8_t{5}), "Unsupported auth version: 5");
  EXPECT_EQ(Format("%d|%v|%d", -7, 255u, int64_t{1} << 40), "-7|255|1099511627776");
  EXPECT_EQ(Format("%s and %v", std::string("a"), "b"), "a and b");
  EXPECT_EQ(Format("%v", Error::New("boom")), "boom");
  EXPECT_EQ(Format("%s", IP::V4(10, 0, 0, 1)), "10.0.0.1");
  EXPECT_EQ(Format("%v", TCPAddr(IP::Parse("::1").value(), 80)), "[::1]:80");
  EXPECT_EQ(Format("100%% of %v", 3), "100% of 3");
  EXPECT_EQ(Format("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Format("no verbs"), "no verbs");
  EXPECT_EQ(Format("trailing %"), "trailing %");
}

TEST(Format, TextWithZeroBytesIsKept) {
  // The name has a zero byte in the middle, so the output shows the text is not cut at the first
  // zero.
  std::string name("a\0b", 3);
  EXPECT_EQ(Format("'%v'", name), std::string("'a\0b'", 5));
}

}  // namespace
}  // namespace treacle
