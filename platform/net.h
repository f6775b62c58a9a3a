#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/ip.h"
#include "platform/time.h"

namespace treacle {

// The error of every read, write or accept on a connection or listener after
// it has been closed, also of a call that the close woke up.
extern const Error& ErrClosed;  // "use of closed network connection"

// A network address.
class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};

// The address of a TCP endpoint. Its text form is host:port, with an IPv6
// host in brackets.
class TCPAddr : public Addr {
 public:
  TCPAddr(IP ip, int port) : ip(std::move(ip)), port(port) {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override;

  IP ip;
  int port;
};

// A stream connection. Read and Write may run on two threads at once; Close
// may come from a third and makes calls blocked in Read or Write fail.
class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual std::shared_ptr<const Addr> LocalAddr() const = 0;
  // Read, from Reader.
  virtual std::shared_ptr<const Addr> RemoteAddr() const = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  // Write, from Writer.
};

// Closes a connection when it goes out of scope, on every path out of the
// scope; the outcome of the close is not looked at.
class CloseOnExit {
 public:
  explicit CloseOnExit(Conn& conn) : conn_(conn) {}
  ~CloseOnExit() { (void)conn_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Conn& conn_;
};

// A TCP connection over one socket. Close shuts the socket down, which wakes
// any thread blocked on it; the descriptor itself is released only when the
// last owner drops the object, so its number is never reused under a thread
// that still reads or writes it.
class TCPConn : public Conn, public CloseWriter {
 public:
  // Takes ownership of a connected socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  IOResult Read(std::span<uint8_t> p) override;
  IOResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseWrite() override;
  std::shared_ptr<const Addr> LocalAddr() const override { return local_; }
  std::shared_ptr<const Addr> RemoteAddr() const override { return remote_; }
  // Deadlines are not supported: this system sets none.
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;

  int fd() const { return fd_; }

 private:
  Error OpError(const char* op, int err) const;

  const int fd_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<const TCPAddr> local_;
  std::shared_ptr<const TCPAddr> remote_;
};

// A listening TCP socket.
class TCPListener {
 public:
  explicit TCPListener(int fd);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Waits for the next connection. A connection that its client reset before
  // it was accepted, and the other errors that belong to the pending
  // connection rather than the listener, are passed over silently.
  Result<std::shared_ptr<Conn>> Accept();
  // Stops listening; a blocked Accept fails with ErrClosed.
  Error Close();
  std::shared_ptr<const TCPAddr> Address() const { return addr_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<const TCPAddr> addr_;
};

// Listens on "host:port": an empty host listens on every local address, an IP
// literal (IPv6 in brackets) on that address, a host name on its first IPv4
// address, else its first. Errors read "listen tcp 127.0.0.1:8000: bind:
// address already in use".
Result<std::unique_ptr<TCPListener>> Listen(std::string_view network, std::string_view address);

// Connects to "host:port" over TCP whatever the network text says. A host name
// is resolved; an empty host or an unspecified address stands for 127.0.0.1.
// Errors read "dial tcp 127.0.0.1:9: connect: connection refused".
Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address);

// Splits "host:port" or "[host]:port"; the error text follows the listen and
// dial messages ("address foo: missing port in address").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// The IP addresses of a host name, in the resolver's order. An IP literal
// stands for itself without a lookup. A name with a zero byte in it is never
// looked up. Errors read "lookup nosuch.invalid: no such host".
Result<std::vector<IP>> LookupIP(std::string_view host);

// True for an accept failure that comes from running out of descriptors,
// memory or buffers: the listener is fine, and accepting again after a short
// pause may succeed.
bool IsTemporaryAcceptError(const Error& err);

}  // namespace treacle
