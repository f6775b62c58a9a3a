/*
 * Checks the Error value type. A default Error means success, and each Error::New makes a distinct
 * error even when two share a text, because equality follows identity rather than words. Copies,
 * assignments and moves keep the message. Sentinels such as ErrEOF compare equal only to
 * themselves and stay usable from another unit's static initialiser.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/format.h"
#include "platform/io.h"

namespace treacle {
namespace {

TEST(Error, DefaultIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e == Error());
}

TEST(Error, IdentityNotText) {
  Error a = Error::New("EOF");
  Error b = Error::New("EOF");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.message(), "EOF");
  EXPECT_FALSE(a == b) << "two errors with one text are still two errors";
  // ErrEOF has the same text "EOF" but is a different error, so text alone never makes two errors
  // equal.
  EXPECT_FALSE(a == ErrEOF);
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(ErrEOF == ErrEOF);
  EXPECT_EQ(ErrEOF.message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.message(), "unexpected EOF");
}

TEST(Error, WrapEmbedsInnerText) {
  Error inner = Error::New("dial tcp 127.0.0.1:9: connect: connection refused");
  Error outer = Errorf("Failed to handle request: %v", inner);
  EXPECT_EQ(outer.message(), "Failed to handle request: dial tcp 127.0.0.1:9: connect: connection refused");
  EXPECT_FALSE(outer == inner);
}

TEST(Error, AssignmentKeepsRecordsAlive) {
  Error a = Error::New("first");
  Error b = Error::New("second");
  a = b;
  // Clearing b after the assignment shows that a still reads "second" once b no longer holds it.
  b = Error();
  EXPECT_EQ(a.message(), "second");
  a = a;  // self-assignment keeps it
  EXPECT_EQ(a.message(), "second");
  Error moved = std::move(a);
  EXPECT_EQ(moved.message(), "second");
  moved = ErrEOF;
  EXPECT_TRUE(moved == ErrEOF);
}

TEST(Error, CopiesAcrossThreads) {
  Error shared = Error::New("shared");
  std::vector<std::thread> threads;
  // Four threads each copy and reassign the same error 10000 times while the main thread keeps it,
  // so copying has to stay sound when it runs concurrently.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        Error copy = shared;
        Error other = ErrEOF;
        other = copy;
        ASSERT_EQ(other.message(), "shared");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.message(), "shared");
}

// A sentinel can be read from another translation unit's static initialiser.
const Error kEarly = ErrEOF;
TEST(Error, SentinelUsableDuringStaticInitialisation) { EXPECT_TRUE(kEarly == ErrEOF); }

}  // namespace
}  // namespace treacle
