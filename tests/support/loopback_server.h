#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace treacle::testing {

// A server on 127.0.0.1 for tests: every accepted connection runs `serve` on
// a thread of its own. The proxy never passes a client's end of stream on to
// its destination, so a CONNECT through it ends only when the destination
// hangs up: HangUp closes every connection accepted so far. The destructor
// stops accepting, hangs up and waits for every connection thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(std::shared_ptr<Conn>)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  void HangUp();

 private:
  std::function<void(std::shared_ptr<Conn>)> serve_;
  std::unique_ptr<TCPListener> listener_;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  // Weakly held, so that a connection that its thread closed lets its
  // descriptor go at once. Guarded by mu_, like threads_.
  std::vector<std::weak_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

// An echo server: every connection gets back what it sends.
class EchoServer : public LoopbackServer {
 public:
  EchoServer();
};

}  // namespace treacle::testing
