#pragma once

// Test helpers for the SOCKS5 server: an in-process server on an ephemeral
// loopback port whose log goes to a temporary file, raw-socket clients and
// destination servers, and small fakes for readers, writers and connections.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/net.h"
#include "socks5/socks5.h"

namespace treacle::socks5::testing {

// Bytes written as numbers: B({0x05, 0x01, 0x00}).
std::string B(std::initializer_list<int> bytes);
// The bytes of a big-endian port.
std::string Port16(int port);
// The greeting that offers no authentication alone.
inline std::string Greeting() { return B({5, 1, 0}); }
// A request for `cmd` to an IPv4 address.
std::string RequestIPv4(uint8_t cmd, std::initializer_list<int> ip, int port);
// A request for `cmd` to a domain name.
std::string RequestName(uint8_t cmd, std::string_view name, int port);
// The ten-byte reply without an address.
std::string Reply(uint8_t code);

// The length of the "YYYY/MM/DD HH:MM:SS " stamp at the start of a log
// line, or 0 when the line does not start with one.
size_t StampLength(std::string_view line);

// A logger that writes to a temporary file, and the text it holds so far.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::shared_ptr<treacle::Logger> logger() const { return logger_; }
  std::string Text() const;
  // The lines without their "YYYY/MM/DD HH:MM:SS " stamp; a line without a
  // well-formed stamp is returned whole, prefixed with "BAD STAMP: ".
  std::vector<std::string> Messages() const;

 private:
  int fd_;
  std::shared_ptr<treacle::Logger> logger_;
};

// A server on 127.0.0.1 at an ephemeral port, serving on a thread of its
// own. `setup` may fill the configuration before socks5::New. The destructor
// closes the listener, which ends Serve, and waits until every connection and
// relay thread of the server has ended.
class TestServer {
 public:
  explicit TestServer(const std::function<void(Config&)>& setup = {});
  ~TestServer();

  int port() const { return port_; }
  std::string address() const;
  Server& server() { return *server_; }
  const LogCapture& log() const { return log_; }

  // Waits until no thread of the server runs; a thread still running after
  // 30 s is a test failure, and false is returned.
  bool WaitIdle() const;
  // Closes the listener and returns what Serve returned.
  Error Stop();
  // True once Serve has returned.
  bool ServeEnded() const { return ended_.load(); }

  Config config;

 private:
  LogCapture log_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<TCPListener> listener_;
  int port_ = 0;
  std::thread serving_;
  std::atomic<bool> ended_{false};
  Error served_;
  bool stopped_ = false;
};

// A blocking TCP client on a raw socket.
class Client {
 public:
  // Connects to 127.0.0.1:port.
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view bytes);
  // Reads exactly n bytes, or fewer when the stream ends first.
  std::string Read(size_t n);
  // Reads until end of stream (or a reset).
  std::string ReadAll();
  void ShutdownWrite();
  int fd() const { return fd_; }
  // The client's own port.
  int LocalPort() const;

 private:
  int fd_;
};

// Sends all of `bytes` on a raw socket; false on failure.
bool SendAll(int fd, std::string_view bytes);
// Reads a socket or a pipe until end of stream or an error.
std::string ReadToEnd(int fd);

// A destination server on 127.0.0.1: every accepted connection runs
// `serve(fd)` on a thread of its own, and the descriptor is closed when serve
// returns. The destructor stops accepting and waits for every connection
// thread, so each serve must end by itself (at the peer's end of stream).
class Dest {
 public:
  explicit Dest(std::function<void(int fd)> serve);
  ~Dest();
  int port() const { return port_; }
  // Waits until `n` connections have been served to their end.
  void WaitServed(int n) const;
  int Accepted() const { return accepted_.load(); }

  // Common behaviours.
  static void Echo(int fd);
  static void Reset(int fd);  // closes at once with a reset

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  std::function<void(int)> serve_;
};

// A reader that hands out one scripted chunk per Read (cut to the caller's
// buffer), then `last` (ErrEOF by default) on every later Read. An empty
// chunk is a Read that delivers nothing and no error.
class ScriptedReader : public Reader {
 public:
  explicit ScriptedReader(std::vector<std::string> chunks, Error last = ErrEOF)
      : chunks_(std::move(chunks)), last_(std::move(last)) {}
  IOResult Read(std::span<uint8_t> p) override;
  // Bytes of the script not yet handed out.
  size_t Remaining() const;
  int Reads() const { return reads_; }

 private:
  std::vector<std::string> chunks_;
  size_t chunk_ = 0;
  size_t offset_ = 0;
  Error last_;
  int reads_ = 0;
};

// A writer that keeps every write; it can be told to fail.
class RecordingWriter : public Writer {
 public:
  IOResult Write(std::span<const uint8_t> p) override;
  std::vector<std::string> writes;
  Error fail;  // when set, every write fails with it and delivers nothing
};

// Records events from several threads in order.
class EventLog {
 public:
  void Add(std::string e);
  std::vector<std::string> Events() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// An address that is not a TCPAddr.
class OtherAddr : public Addr {
 public:
  std::string Network() const override { return "other"; }
  std::string String() const override { return "somewhere"; }
};

// A connection wrapped to watch it: records the buffer sizes offered to Read
// and the byte counts handed to Write, logs its Close, can fail its writes,
// and can hide its remote address. It offers no CloseWrite; HalfCloseConn
// does.
class WatchConn : public Conn {
 public:
  WatchConn(std::shared_ptr<Conn> inner, std::string name, std::shared_ptr<EventLog> events = nullptr)
      : inner_(std::move(inner)), name_(std::move(name)), events_(std::move(events)) {}

  IOResult Read(std::span<uint8_t> p) override;
  IOResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  std::shared_ptr<const Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::shared_ptr<const Addr> RemoteAddr() const override;
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

  std::vector<size_t> ReadSizes() const;
  std::vector<size_t> WriteSizes() const;

  std::shared_ptr<Conn> inner() const { return inner_; }
  // Set before use: every Write after the first `failAfter` fails with
  // `failWrites` and delivers nothing.
  Error failWrites;
  size_t failAfter = 0;
  bool hideRemote = false;     // set before use: RemoteAddr is not a TCPAddr

 private:
  std::shared_ptr<Conn> inner_;
  std::string name_;
  std::shared_ptr<EventLog> events_;
  mutable std::mutex mu_;
  std::vector<size_t> reads_;   // guarded by mu_
  std::vector<size_t> writes_;  // guarded by mu_
};

class HalfCloseConn : public WatchConn, public CloseWriter {
 public:
  using WatchConn::WatchConn;
  Error CloseWrite() override;
};

// A connected pair over loopback: the server side as the platform's
// connection, the client side as a raw socket (owned by the Client).
struct ConnPair {
  std::shared_ptr<Conn> server;
  std::unique_ptr<Client> client;
};
ConnPair MakeConnPair();

// Open descriptors and threads of this process.
int OpenDescriptors();
int RunningThreads();

}  // namespace treacle::socks5::testing
