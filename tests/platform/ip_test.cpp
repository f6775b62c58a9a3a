/*
 * Checks how IP prints itself and how IP::Parse and the classifiers behave. String gives "<nil>"
 * for an empty IP and a dotted quad for four-byte and v4-mapped addresses. Other sixteen-byte
 * addresses become lower-case hex groups without leading zeros, with the longest run of two or
 * more zero groups (the leftmost one on a tie) shortened to "::". Any other length prints as "?"
 * followed by the raw bytes in hex.
 */
#include "platform/ip.h"

#include <gtest/gtest.h>

namespace treacle {
namespace {

// Builds an IP from int literals so cases can list bytes without casts; each value is cut to eight
// bits.
IP Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return IP(v);
}

struct IPTextCase {
  const char* name;
  IP ip;
  const char* text;
};

class IPTextTest : public ::testing::TestWithParam<IPTextCase> {};

TEST_P(IPTextTest, String) { EXPECT_EQ(GetParam().ip.String(), GetParam().text); }

// In LongestRunWins the groups are 2001,0,0,1,0,0,0,1, so the run of three beats the run of two,
// giving 2001:0:0:1::1. In LeftmostOfEqualRuns the groups are 2001,0,0,1,1,0,0,1, so of the two
// equal runs the first is shortened.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPTextTest,
    ::testing::Values(
        IPTextCase{"Nil", IP(), "<nil>"}, IPTextCase{"V4", IP::V4(192, 0, 2, 7), "192.0.2.7"},
        IPTextCase{"V4Zero", IP::V4(0, 0, 0, 0), "0.0.0.0"},
        IPTextCase{"V4Mapped", IP::V4Mapped(192, 0, 2, 7), "192.0.2.7"},
        IPTextCase{"Loopback6", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        IPTextCase{"Unspecified6", IP(std::vector<uint8_t>(16, 0)), "::"},
        IPTextCase{"Fd00", Bytes({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fd00::1"},
        IPTextCase{"NoLeadingZeros", Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0x0b, 0xcd, 0xef, 0x01}),
                   "2001:db8:a::bcd:ef01"},
        IPTextCase{"SingleZeroGroupKept", Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
                   "2001:db8:0:1:1:1:1:1"},
        IPTextCase{"LongestRunWins", Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0:0:1::1"},
        IPTextCase{"LeftmostOfEqualRuns", Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}),
                   "2001::1:1:0:0:1"},
        IPTextCase{"TrailingRun", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
        IPTextCase{"NoDottedTailForCompatForm", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 7}),
                   "::c000:207"},
        IPTextCase{"UpperGroupsLowerCase", Bytes({0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x01}),
                   "abcd::ef01"},
        IPTextCase{"NoZeroGroups", Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}), "1:2:3:4:5:6:7:8"},
        IPTextCase{"OtherLength", Bytes({1, 0xab, 0}), "?01ab00"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(IP, ParseAndClassify) {
  EXPECT_EQ(IP::Parse("127.0.0.1"), IP::V4(127, 0, 0, 1));
  EXPECT_EQ(IP::Parse("::1")->size(), 16u);
  EXPECT_FALSE(IP::Parse("localhost"));
  EXPECT_FALSE(IP::Parse("1.2.3"));
  // The eighth character is a zero byte, so the text has to be read in full rather than cut there.
  EXPECT_FALSE(IP::Parse(std::string("1.2.3.4\0", 8)));
  EXPECT_TRUE(IP::V4(0, 0, 0, 0).IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IP::Parse("::1")->IsUnspecified());
  EXPECT_TRUE(IP::V4Mapped(1, 2, 3, 4).To4().has_value());
  // To4 succeeds for v4-mapped addresses and fails for other IPv6 addresses.
  EXPECT_FALSE(IP::Parse("fd00::1")->To4().has_value());
}

}  // namespace
}  // namespace treacle
