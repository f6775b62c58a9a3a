#include "conn.h"

#include <new>

namespace treacle {

Duration latency = 0;
std::shared_ptr<iocontrol::ReaderPool> rpool;
std::shared_ptr<iocontrol::WriterPool> wpool;

IOResult conn::Read(std::span<uint8_t> p) {
  Sleep(latency);
  IOResult got = r->Read(p);
  if (got.n == 0 && !got.err && !p.empty() && closed.load(std::memory_order_acquire)) got.err = ErrClosed;
  return got;
}

IOResult conn::Write(std::span<const uint8_t> p) {
  // An empty write pauses too, and still goes to the throttled writer.
  Sleep(latency);
  return w->Write(p);
}

Error conn::Close() {
  closed.store(true, std::memory_order_release);
  relr();
  relw();
  return Conn->Close();
}

Result<std::shared_ptr<treacle::Conn>> dial(socks5::Context, std::string_view, std::string_view address) {
  auto raw = Dial("tcp", address);
  if (!raw) return Fail(raw.error());
  // Each step below may fail for want of memory. A registration that was
  // made is then given back, so that the other connections keep their
  // shares, and the raw connection closes as its last owner lets go.
  iocontrol::ReaderPool::Member rm;
  iocontrol::WriterPool::Member wm;
  try {
    rm = rpool->Get(*raw);
    wm = wpool->Get(*raw);
    return std::shared_ptr<treacle::Conn>(
        std::make_shared<conn>(*raw, rm.reader, rm.release, wm.writer, wm.release));
  } catch (const std::bad_alloc&) {
    if (rm.release) rm.release();
    if (wm.release) wm.release();
    return Fail(ErrNoMemory);
  }
}

}  // namespace treacle
