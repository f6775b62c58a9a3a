#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "platform/time.h"
#include "tests/support/loopback_server.h"

namespace treacle::testing {

// The byte at position i of every body the server sends: a pattern that a
// lost, doubled or reordered chunk cannot reproduce.
inline char PatternByte(size_t i) { return static_cast<char>((i * 7 + 3) % 251); }
std::string Pattern(size_t n);
// A checksum of a body, as the server reports uploads.
uint64_t Checksum(std::string_view data);

// A small HTTP/1.1 server on 127.0.0.1 for end-to-end tests:
//   GET /bytes/N  answers with N bytes of Pattern;
//   POST /upload  answers "<length> <checksum>" of the body it received;
//   anything else answers "hello".
// Every answer closes the connection. The destructor stops accepting and
// waits for every connection thread.
class HttpServer {
 public:
  HttpServer() = default;
  int port() const { return server_.port(); }
  std::string url(const std::string& path) const;
  // When the latest request's head had fully arrived.
  Time LastRequestAt() const;
  int Requests() const { return requests_.load(); }

 private:
  void Serve(std::shared_ptr<Conn> c);

  mutable std::mutex mu_;
  Time lastRequest_;  // guarded by mu_
  std::atomic<int> requests_{0};
  // Last, so that its connection threads end before the fields they use go.
  LoopbackServer server_{[this](std::shared_ptr<Conn> c) { Serve(std::move(c)); }};
};

}  // namespace treacle::testing
