#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace treacle::testing {

// An echo server on 127.0.0.1: every connection gets back what it sends.
// The proxy never passes a client's end of stream on to its destination, so
// a CONNECT through it ends only when the destination hangs up: HangUp (and
// the destructor) closes every connection this server has accepted.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }
  void HangUp();

 private:
  std::unique_ptr<TCPListener> listener_;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_
};

}  // namespace treacle::testing
