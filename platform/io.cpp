/*
 * Defines the end-of-stream sentinels and two helpers built on Reader.
 */
#include "platform/io.h"

namespace treacle {

TREACLE_DEFINE_SENTINEL(ErrEOF, "EOF");
TREACLE_DEFINE_SENTINEL(ErrUnexpectedEOF, "unexpected EOF");

Error ReadByte(Reader& r, uint8_t& b) {
  // Seeding the buffer with b is what lets b keep its value when no byte arrives.
  uint8_t one[1] = {b};
  IOResult res = r.Read(one);
  b = one[0];
  return res.err;
}

IOResult ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult res = r.Read(p.subspan(got));
    got += res.n;
    // Checked before the error, so a full p wins over an error from the last call.
    if (got >= p.size()) break;
    if (res.err) {
      if (res.err == ErrEOF) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, {}};
}

}  // namespace treacle
