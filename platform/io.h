#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace treacle {

// End of stream. Its text is "EOF"; recognise it by identity.
extern const Error& ErrEOF;
// End of stream in the middle of a field read exactly.
extern const Error& ErrUnexpectedEOF;

// What a read or a write did: bytes moved and an error, together (a read may
// deliver bytes and end of stream in one call).
struct IOResult {
  size_t n = 0;
  Error err;
};

// A source of bytes. Read fills the front of `p` and reports how many bytes
// it delivered; end of stream is ErrEOF.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<uint8_t> p) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// A source that knows how to copy itself into a writer (the buffered reader).
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  // Copies until end of stream (no error then) or a failure.
  virtual IOResult WriteTo(Writer& w) = 0;
};

// A connection whose sending direction can be shut down on its own.
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual Error CloseWrite() = 0;
};

// The bytes of a text, for writing it.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One plain read of one byte: a single Read into `b`, which keeps its value
// when no byte arrives. Only the call's error is looked at, and it is passed
// on unchanged (ErrEOF at end of stream).
Error ReadByte(Reader& r, uint8_t& b);

// Reads until `p` is full. End of stream before the first byte is ErrEOF,
// after some bytes ErrUnexpectedEOF; once `p` is full the read succeeds even
// if the last call also reported an error. An empty `p` reads nothing.
IOResult ReadFull(Reader& r, std::span<uint8_t> p);

}  // namespace treacle
