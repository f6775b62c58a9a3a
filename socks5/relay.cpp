#include "socks5/relay.h"

#include <vector>

namespace treacle::socks5 {
namespace {

// The destination-to-client copy reads in pieces of this size; the outgoing
// connection sees one read offered per piece.
constexpr size_t kRelayReadSize = 32 * 1024;

// Copies until end of stream (no error) or the first failed read or write.
Error copyStream(Writer& dst, Reader& src) {
  // The client's buffered reader carries on from its own buffer, so bytes
  // that came behind the request go first.
  if (auto* buffered = dynamic_cast<WriterTo*>(&src)) return buffered->WriteTo(dst).err;
  std::vector<uint8_t> buf(kRelayReadSize);
  for (;;) {
    IOResult got = src.Read(buf);
    if (got.n > 0) {
      IOResult put = dst.Write(std::span<const uint8_t>(buf.data(), got.n));
      if (put.err) return put.err;
      if (put.n != got.n) return Error::New("short write");
    }
    if (got.err) return got.err == ErrEOF ? Error() : got.err;
  }
}

}  // namespace

void proxy(Writer& dst, Reader& src, BoundedQueue<Error>& errCh) {
  Error err = copyStream(dst, src);
  if (auto* half = dynamic_cast<closeWriter*>(&dst)) (void)half->CloseWrite();
  // The queue has room for both directions, so this never waits, also when
  // nobody takes the entry any more.
  errCh.Post(std::move(err));
}

}  // namespace treacle::socks5
