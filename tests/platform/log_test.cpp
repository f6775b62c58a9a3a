/*
 * Checks Logger output through a pipe. With Logger::kStandard each line gets a date and time
 * stamp, a message gets a newline unless it already ends in one, and an empty message still gives
 * a line. With flags 0 only the given prefix is written. A second test has four threads log long
 * lines at once and checks that each line arrives whole.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace treacle {
namespace {

// Reads until read returns 0 or fails, so it returns only once every write end of the pipe is
// closed.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

TEST(Logger, LineFormat) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger log(fds[1], "", Logger::kStandard);
    log.Printf("[ERR] socks: %v", Error::New("Failed to get version byte: EOF"));
    log.Output("ends with a break\n");
    log.Output("");
    Logger plain(fds[1], "pre: ", 0);
    plain.Output("bare");
  }
  // The loggers have gone out of scope before this close, so Drain reaches end of stream instead
  // of blocking.
  close(fds[1]);
  std::string out = Drain(fds[0]);
  close(fds[0]);
  std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[ERR\\] socks: Failed to get version byte: EOF\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ends with a break\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n"
      "pre: bare\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, LinesOfManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string collected;
  // A reader drains the pipe while the writers run, since 600,000 bytes would fill the pipe's
  // buffer and block them.
  std::thread reader([&] { collected = Drain(fds[0]); });
  {
    Logger log(fds[1], "", Logger::kStandard);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < 50; ++i) log.Output(body);
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0, start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Each line starts with the 20-character "YYYY/MM/DD HH:MM:SS " stamp, which is skipped to
    // reach the 3000-byte body.
    std::string body = collected.substr(start + 20, end - start - 20);
    ASSERT_EQ(body.size(), 3000u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "a line mixes two threads' text";
    ++lines;
    start = end + 1;
  }
  // Four threads each write 50 lines.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace treacle
