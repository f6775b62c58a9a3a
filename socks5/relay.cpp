#include "socks5/relay.h"

#include <memory>
#include <span>

#include "platform/thread.h"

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
  // Left uninitialised: a read always fills what is then written, and only
  // the pages that reads fill become resident, which keeps an idle
  // connection cheap.
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(kRelayReadSize);
  const std::span<uint8_t> buf(storage.get(), kRelayReadSize);
  for (;;) {
    IOResult got = src.Read(buf);
    if (got.n > 0) {
      IOResult put = dst.Write(buf.first(got.n));
      if (put.err) return put.err;
      if (put.n != got.n) return Error::New("short write");
    }
    if (got.err) return got.err == ErrEOF ? Error() : got.err;
  }
}

}  // namespace

void proxy(Writer& dst, Reader& src, BoundedQueue<Error>& errCh) {
  // The handler waits for an outcome from each direction, so one is posted on
  // every way out, also when the thread is ended under us. The queue has room
  // for both directions and never allocates, so posting never waits or fails,
  // also when nobody takes the entry any more.
  struct PostOnExit {
    BoundedQueue<Error>& errCh;
    Error err = ErrThreadEnded;
    ~PostOnExit() { errCh.Post(std::move(err)); }
  } outcome{errCh};
  // Whatever the connections throw (a failed allocation, or anything an
  // embedder's connection lets out) ends this direction like a failure.
  try {
    outcome.err = copyStream(dst, src);
  } catch (...) {
    if (IsForcedUnwind()) throw;
    outcome.err = CaughtError();
  }
  // Should this throw, the outcome is posted all the same, and the thread's
  // last stop catches the exception.
  if (auto* half = dynamic_cast<closeWriter*>(&dst)) (void)half->CloseWrite();
}

}  // namespace treacle::socks5
