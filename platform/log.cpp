#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/time.h"

namespace treacle {
namespace {

void AppendDigits(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

void Logger::Output(std::string_view message) noexcept {
  // The time is read before the lock, so two lines written at nearly the same
  // moment may show their times out of order.
  LocalDateTime now = Local(Now());
  std::lock_guard lock(mu_);
  // The line is built in a buffer kept from earlier lines; one that would
  // need more memory than can be had is skipped.
  try {
    buildLine(now, message);
  } catch (const std::bad_alloc&) {
    return;
  }
  // One write per line; a short write (a full pipe) is finished off, and the
  // outcome is otherwise ignored.
  size_t done = 0;
  while (done < line_.size()) {
    ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Logger::buildLine(const LocalDateTime& now, std::string_view message) {
  line_.clear();
  line_ += prefix_;
  if (flags_ & kDate) {
    AppendDigits(line_, now.year, 4);
    line_ += '/';
    AppendDigits(line_, now.month, 2);
    line_ += '/';
    AppendDigits(line_, now.day, 2);
    line_ += ' ';
  }
  if (flags_ & kTime) {
    AppendDigits(line_, now.hour, 2);
    line_ += ':';
    AppendDigits(line_, now.minute, 2);
    line_ += ':';
    AppendDigits(line_, now.second, 2);
    line_ += ' ';
  }
  line_ += message;
  if (message.empty() || message.back() != '\n') line_ += '\n';
}

}  // namespace treacle
