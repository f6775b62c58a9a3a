/*
 * Checks ReadFull, ReadByte and BufferedReader against a ChunkReader. As these tests use it, a
 * ChunkReader hands out a preset list of chunks and then a final error, counts its calls and the
 * sizes asked of it, and with withLast set delivers the last chunk together with that error.
 * ReadFull must read until the buffer is full, turn end of stream after some bytes into
 * ErrUnexpectedEOF, and pass any other error through. BufferedReader must fill a 4096-byte buffer
 * with one receive, hand out buffered bytes before receiving again, and in WriteTo copy what is
 * buffered first.
 */
#include "platform/io.h"

#include <gtest/gtest.h>

#include "platform/bufio.h"
#include "tests/support/chunk_reader.h"

namespace treacle {
namespace {

using testing::ChunkReader;
using testing::CollectWriter;

struct ReadFullCase {
  const char* name;
  std::vector<std::string> chunks;
  bool lastWithData;  // the last chunk comes together with the error
  // Size of the buffer that ReadFull is asked to fill.
  size_t want;
  // Byte count that ReadFull must report.
  size_t n;
  const Error* err;  // nullptr: success
};

class ReadFullTest : public ::testing::TestWithParam<ReadFullCase> {};

TEST_P(ReadFullTest, CountAndError) {
  const auto& c = GetParam();
  // Every case ends its chunks with ErrEOF, so cases differ only in their chunks, in withLast and
  // in buffer size.
  ChunkReader r(c.chunks, ErrEOF);
  r.withLast = c.lastWithData;
  std::vector<uint8_t> buf(c.want);
  IOResult got = ReadFull(r, buf);
  EXPECT_EQ(got.n, c.n);
  if (c.err == nullptr) {
    EXPECT_FALSE(got.err) << got.err.message();
  } else {
    EXPECT_TRUE(got.err == *c.err) << got.err.message();
  }
}

// The table keeps pointers so that nullptr can mean success; these names give it the sentinels'
// addresses, because errors compare by identity.
const Error& kEOF = ErrEOF;
const Error& kUnexpected = ErrUnexpectedEOF;

// EndsPartWay gets two of four bytes and then EOF, giving n=2 and ErrUnexpectedEOF; Empty gets no
// byte, so plain ErrEOF is kept; MoreThanNeededStaysUnread takes only four of the six bytes and
// reports no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFullTest,
    ::testing::Values(ReadFullCase{"OneByteAtATime", {"a", "b", "c", "d"}, false, 4, 4, nullptr},
                      ReadFullCase{"DataWithEnd", {"ab", "cd"}, true, 4, 4, nullptr},
                      ReadFullCase{"Empty", {}, false, 4, 0, &kEOF},
                      ReadFullCase{"EndsPartWay", {"ab"}, false, 4, 2, &kUnexpected},
                      ReadFullCase{"EndsPartWayWithData", {"abc"}, true, 4, 3, &kUnexpected},
                      ReadFullCase{"ZeroLengthReadsNothing", {}, false, 0, 0, nullptr},
                      ReadFullCase{"MoreThanNeededStaysUnread", {"abcdef"}, false, 4, 4, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

// The reset comes after two of four bytes and is passed on as it came, not turned into
// ErrUnexpectedEOF.
TEST(ReadFull, OtherErrorPassedOnUnchanged) {
  Error reset = Error::New("read: connection reset by peer");
  ChunkReader r({"ab"}, reset);
  std::vector<uint8_t> buf(4);
  IOResult got = ReadFull(r, buf);
  EXPECT_EQ(got.n, 2u);
  EXPECT_TRUE(got.err == reset);
}

TEST(ReadFull, ZeroLengthCallsNothing) {
  ChunkReader r({"ab"});
  IOResult got = ReadFull(r, {});
  // An empty buffer returns before the reader is touched, so calls stays zero.
  EXPECT_EQ(r.calls, 0);
  EXPECT_FALSE(got.err);
}

TEST(ReadByte, OneCallKeepsValueWhenNothingArrives) {
  // A source that delivers no byte and no error leaves the byte as it was.
  ChunkReader empty({""}, ErrEOF);
  uint8_t b = 3;
  EXPECT_FALSE(ReadByte(empty, b));
  EXPECT_EQ(b, 3);
  EXPECT_EQ(empty.calls, 1);

  ChunkReader one({"\x05rest"});
  b = 0;
  EXPECT_FALSE(ReadByte(one, b));
  EXPECT_EQ(b, 5);
  // ReadByte asks the source for exactly one byte, so the rest of the chunk stays unread.
  EXPECT_EQ(one.sizes, std::vector<size_t>{1});

  // The byte and end of stream together: the error is passed on as it came.
  ChunkReader last({"\x07"}, ErrEOF);
  last.withLast = true;
  b = 0;
  EXPECT_TRUE(ReadByte(last, b) == ErrEOF);
  EXPECT_EQ(b, 7);
}

TEST(BufferedReader, SmallReadsShareOneReceive) {
  // Seven bytes arrive in one receive: the one-byte read leaves six buffered, and the six-byte
  // ReadFull takes them without a second receive.
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{std::string("\x05\x01\x00\x05\x01\x00\x01", 7), "x"});
  BufferedReader br(src);
  uint8_t b = 0;
  ASSERT_FALSE(ReadByte(br, b));
  EXPECT_EQ(b, 5);
  EXPECT_EQ(src->calls, 1);
  EXPECT_EQ(src->sizes[0], 4096u) << "an empty buffer is filled by one receive of its full size";
  EXPECT_EQ(br.Buffered(), 6u);
  uint8_t rest[6];
  ASSERT_FALSE(ReadFull(br, rest).err);
  EXPECT_EQ(src->calls, 1) << "buffered bytes are handed out without another receive";
  EXPECT_EQ(rest[5], 1);
}

// The first Read receives "abc" and returns 3, fewer than the 100 asked. The next receive brings
// "defgh", of which 2 go out. The last Read returns the remaining 3 from the buffer, so there are
// two receives in all.
TEST(BufferedReader, ReadHandsOutNoMoreThanBuffered) {
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{"abc", "defgh"});
  BufferedReader br(src);
  uint8_t buf[100];
  IOResult got = br.Read(buf);
  EXPECT_EQ(got.n, 3u);
  got = br.Read(std::span<uint8_t>(buf, 2));
  EXPECT_EQ(got.n, 2u);
  EXPECT_EQ(std::string(buf, buf + 2), "de");
  got = br.Read(buf);
  EXPECT_EQ(got.n, 3u) << "the rest of the buffer, without a new receive";
  EXPECT_EQ(src->calls, 2);
}

// A 4096-byte read against an empty buffer goes straight to the source, so nothing is left
// buffered.
TEST(BufferedReader, LargeReadGoesStraightToCaller) {
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{std::string(5000, 'z')});
  BufferedReader br(src);
  std::vector<uint8_t> big(4096);
  IOResult got = br.Read(big);
  EXPECT_EQ(got.n, 4096u);
  EXPECT_EQ(src->sizes, std::vector<size_t>{4096});
  EXPECT_EQ(br.Buffered(), 0u);
}

// "abcd" and EOF come in one call. The EOF is held back until the four bytes have gone out two at
// a time, so only the third Read reports 0 and ErrEOF.
TEST(BufferedReader, ErrorComesAfterTheBytesThatCameWithIt) {
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{"abcd"}, ErrEOF);
  src->withLast = true;
  BufferedReader br(src);
  uint8_t buf[2];
  IOResult got = br.Read(buf);
  EXPECT_EQ(got.n, 2u);
  EXPECT_FALSE(got.err);
  got = br.Read(buf);
  EXPECT_EQ(got.n, 2u);
  EXPECT_FALSE(got.err);
  got = br.Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.err == ErrEOF);
  EXPECT_EQ(src->calls, 1);
}

TEST(BufferedReader, WriteToStartsWithWhatIsBufferedEvenNothing) {
  // Nothing buffered: the first write is empty.
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{"hello", "world"});
  BufferedReader br(src);
  CollectWriter w;
  IOResult got = br.WriteTo(w);
  EXPECT_FALSE(got.err) << "end of stream ends the copy cleanly";
  EXPECT_EQ(got.n, 10u);
  // The empty buffer is written first, then one write per receive; ErrEOF ends the copy and counts
  // as success.
  EXPECT_EQ(w.writes, (std::vector<std::string>{"", "hello", "world"}));
  // Receives after the first are each asked for the full 4096 bytes.
  for (size_t i = 1; i < src->sizes.size(); ++i) EXPECT_EQ(src->sizes[i], 4096u);

  // Bytes left behind a handshake go out first, then one write per receive.
  auto src2 = std::make_shared<ChunkReader>(std::vector<std::string>{"\x05payload", "more"});
  BufferedReader br2(src2);
  uint8_t b;
  // Reading the 0x05 leaves "payload" buffered, so WriteTo starts with it and makes no empty
  // write.
  ASSERT_FALSE(ReadByte(br2, b));
  CollectWriter w2;
  EXPECT_FALSE(br2.WriteTo(w2).err);
  EXPECT_EQ(w2.writes, (std::vector<std::string>{"payload", "more"}));
}

TEST(BufferedReader, WriteToPassesOnOtherErrorsAfterWritingTheBytes) {
  Error reset = Error::New("read: connection reset by peer");
  auto src = std::make_shared<ChunkReader>(std::vector<std::string>{"last"}, reset);
  src->withLast = true;
  BufferedReader br(src);
  CollectWriter w;
  IOResult got = br.WriteTo(w);
  // The reset comes with "last": WriteTo writes those bytes and then returns the error unchanged,
  // unlike ErrEOF.
  EXPECT_TRUE(got.err == reset);
  EXPECT_EQ(w.data, "last");
}

}  // namespace
}  // namespace treacle
