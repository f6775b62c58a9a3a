/*
 * Runs any per-connection handler on a loopback port. Each accepted connection runs serve_ on its
 * own thread, and conns_ and threads_ are shared with the accept thread under mu_. The destructor
 * closes the listener, joins the accept thread, closes the live connections so blocked handlers
 * return, then joins them.
 */
#include "tests/support/loopback_server.h"

#include <cstdlib>

namespace treacle::testing {

LoopbackServer::LoopbackServer(std::function<void(std::shared_ptr<Conn>)> serve) : serve_(std::move(serve)) {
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
      // The thread captures this, so serve_ must outlive it; the destructor joins every thread
      // before the members go.
      threads_.emplace_back([this, conn = *c] { serve_(conn); });
    }
  });
}

void LoopbackServer::HangUp() {
  std::lock_guard lock(mu_);
  for (auto& weak : conns_) {
    // lock() skips connections whose last owner has already let them go.
    if (auto c = weak.lock()) (void)c->Close();
  }
}

LoopbackServer::~LoopbackServer() {
  (void)listener_->Close();
  accepting_.join();
  HangUp();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
}

// Echoes until a read or write fails, writing back bytes that arrived with an error too.
EchoServer::EchoServer()
    : LoopbackServer([](std::shared_ptr<Conn> conn) {
        uint8_t buf[512];
        for (;;) {
          IOResult got = conn->Read(buf);
          if (got.n > 0 && conn->Write({buf, got.n}).err) return;
          if (got.err) return;
        }
      }) {}

}  // namespace treacle::testing
