#pragma once

#include <memory>
#include <vector>

#include "platform/io.h"

namespace treacle {

// A reader with a fixed buffer over another reader.
// - A read hands out buffered bytes first, as many as asked and no more than
//   are buffered.
// - With an empty buffer, a read smaller than the buffer makes exactly one
//   receive into the buffer; a read of the buffer's size or more receives
//   straight into the caller's buffer.
// - Bytes that arrive together with an error are handed out first; the error
//   comes with the next read.
// Used by one thread at a time. Shares ownership of its source, so that a
// relay thread can keep both alive.
class BufferedReader : public Reader, public WriterTo {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(std::shared_ptr<Reader> source, size_t size = kDefaultSize);

  IOResult Read(std::span<uint8_t> p) override;

  // Writes what is buffered (one write, also when nothing is buffered), then
  // in turn receives once into the free buffer and writes what came, until
  // end of stream (no error) or a failure. Bytes received together with an
  // error are written first.
  IOResult WriteTo(Writer& w) override;

  // Number of bytes buffered and not yet handed out.
  size_t Buffered() const { return w_ - r_; }

 private:
  std::shared_ptr<Reader> source_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;  // next byte to hand out
  size_t w_ = 0;  // end of the buffered bytes
  Error pending_;  // an error that came with bytes still buffered
};

}  // namespace treacle
