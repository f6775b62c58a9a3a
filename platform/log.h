#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/time.h"

namespace treacle {

// Writes each message as one line on a file descriptor: the prefix, then
// "YYYY/MM/DD " with the date flag and "HH:MM:SS " with the time flag, in
// local time, then the message and a line break. Lines of different threads
// never interleave; each goes out in a single write(2), unbuffered, so no
// line is lost when the process ends with _exit.
class Logger {
 public:
  enum Flags { kDate = 1, kTime = 2, kStandard = kDate | kTime };

  Logger(int fd, std::string prefix, int flags) : fd_(fd), prefix_(std::move(prefix)), flags_(flags) {}
  virtual ~Logger() = default;

  // Writes one line with `message` as its text. Never throws: a line that
  // cannot be built for want of memory is skipped.
  void Output(std::string_view message) noexcept;

  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Output(Format(fmt, args...));
  }

 private:
  // Builds the line in line_; the caller holds mu_.
  void buildLine(const LocalDateTime& now, std::string_view message);

  const int fd_;
  const std::string prefix_;
  const int flags_;
  std::mutex mu_;
  std::string line_;  // guarded by mu_; reused for every line
};

}  // namespace treacle
