/*
 * Runs an echo server on a loopback port the system picks. One thread accepts connections, and
 * each connection gets its own thread that writes back every read. Both lists are shared under
 * mu_. The destructor closes the listener to end Accept, then closes connections to unblock Reads,
 * and joins last.
 */
#include "tests/support/echo_server.h"

#include <cstdlib>

namespace treacle::testing {

EchoServer::EchoServer() {
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  listener_ = std::move(*l);
  port_ = listener_->Address()->port;
  accepting_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::lock_guard lock(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([conn = *c] {
        uint8_t buf[512];
        for (;;) {
          IOResult got = conn->Read(buf);
          // Bytes are echoed before the error is checked, so data that arrives together with an
          // error or end of stream is still sent back.
          if (got.n > 0 && conn->Write({buf, got.n}).err) return;
          if (got.err) return;
        }
      });
    }
  });
}

void EchoServer::HangUp() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) (void)c->Close();
}

EchoServer::~EchoServer() {
  (void)listener_->Close();
  // Joining the accept thread first means threads_ can no longer grow while it is joined below.
  accepting_.join();
  HangUp();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
}

}  // namespace treacle::testing
