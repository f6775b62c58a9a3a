/*
 * Buffers reads from a shared source: Read serves buffered bytes, refills with one receive when
 * the buffer is empty, or passes large reads straight through, and WriteTo drains the buffer and
 * then copies the source into a writer. An error that arrives with bytes waits in pending_ until
 * those bytes are handed out.
 */
#include "platform/bufio.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace treacle {

BufferedReader::BufferedReader(std::shared_ptr<Reader> source, size_t size)
    : source_(std::move(source)), buf_(size) {}

IOResult BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    if (Buffered() > 0) return {0, {}};
    // An empty read reports a held error only after every buffered byte is gone, and clears it.
    return {0, std::exchange(pending_, Error())};
  }
  if (r_ == w_) {
    if (pending_) return {0, std::exchange(pending_, Error())};
    // Reached only with nothing buffered, so bypassing the buffer keeps the byte order.
    if (p.size() >= buf_.size()) {
      // A large read goes straight to the caller's buffer.
      return source_->Read(p);
    }
    r_ = w_ = 0;
    IOResult got = source_->Read(buf_);
    assert(got.n <= buf_.size() && "a read never reports more bytes than its buffer holds");
    // With no bytes the error goes to the caller at once instead of being held.
    if (got.n == 0) return {0, got.err};
    w_ = got.n;
    pending_ = got.err;
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

IOResult BufferedReader::WriteTo(Writer& w) {
  size_t total = 0;
  // What is already buffered goes out first, in one write even when empty.
  IOResult put = w.Write(std::span<const uint8_t>(buf_.data() + r_, w_ - r_));
  total += put.n;
  // The min keeps r_ within the buffered bytes even if the writer reports more than it was given.
  r_ += std::min(put.n, w_ - r_);
  if (put.err) return {total, put.err};
  r_ = w_ = 0;
  // A held error skips the copy loop; when it is ErrEOF the call still ends without an error.
  Error err = std::exchange(pending_, Error());
  while (!err) {
    IOResult got = source_->Read(buf_);
    assert(got.n <= buf_.size() && "a read never reports more bytes than its buffer holds");
    if (got.n > 0) {
      put = w.Write(std::span<const uint8_t>(buf_.data(), got.n));
      total += put.n;
      if (put.err) return {total, put.err};
    }
    err = got.err;
  }
  if (err == ErrEOF) return {total, {}};
  return {total, err};
}

}  // namespace treacle
