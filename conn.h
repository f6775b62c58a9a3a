#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "iocontrol/pool.h"
#include "platform/net.h"
#include "platform/time.h"
#include "socks5/context.h"

namespace treacle {

// The pause before every read and every write of an outgoing connection.
// Set once before the server starts; only read afterwards.
extern Duration latency;
// Share the total rate among the open outgoing connections: rpool the bytes
// read from destinations, wpool the bytes written to them.
extern std::shared_ptr<iocontrol::ReaderPool> rpool;
extern std::shared_ptr<iocontrol::WriterPool> wpool;

// An outgoing connection as the proxy degrades it: every Read and Write first
// pauses for `latency`, then goes through the connection's throttled reader
// or writer. Close gives both pool registrations back, then closes the raw
// connection. It offers no half-close. Made only by dial.
class conn : public treacle::Conn {
 public:
  conn(std::shared_ptr<treacle::Conn> raw, std::shared_ptr<Reader> r, std::function<void()> relr,
       std::shared_ptr<Writer> w, std::function<void()> relw)
      : Conn(std::move(raw)), r(std::move(r)), relr(std::move(relr)), w(std::move(w)), relw(std::move(relw)) {}

  Error Close() override;
  std::shared_ptr<const Addr> LocalAddr() const override { return Conn->LocalAddr(); }
  IOResult Read(std::span<uint8_t> p) override;
  std::shared_ptr<const Addr> RemoteAddr() const override { return Conn->RemoteAddr(); }
  Error SetDeadline(Time t) override { return Conn->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return Conn->SetWriteDeadline(t); }
  IOResult Write(std::span<const uint8_t> p) override;

 private:
  const std::shared_ptr<treacle::Conn> Conn;  // the raw TCP connection, owned
  const std::shared_ptr<Reader> r;            // throttled, reads from Conn
  const std::function<void()> relr;           // undoes r's registration in rpool
  const std::shared_ptr<Writer> w;            // throttled, writes to Conn
  const std::function<void()> relw;           // undoes w's registration in wpool
  // Set by Close. A throttled reader whose allowance is 0 never asks the raw
  // connection, so without this a relay thread reading a closed connection
  // would get empty reads forever and never end.
  std::atomic<bool> closed{false};
};

// Opens a TCP connection to `address`, registers it with rpool, then wpool,
// and returns it wrapped in a conn. A failed connect registers nothing and
// returns the connect's error unchanged. The context and the network text are
// not read: the connection is always TCP.
Result<std::shared_ptr<treacle::Conn>> dial(socks5::Context ctx, std::string_view network, std::string_view address);

}  // namespace treacle
