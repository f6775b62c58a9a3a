#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/time.h"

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
  HttpServer();
  ~HttpServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // When the latest request's head had fully arrived.
  Time LastRequestAt() const;
  int Requests() const { return requests_.load(); }

 private:
  void Serve(std::shared_ptr<Conn> c);

  std::unique_ptr<TCPListener> listener_;
  int port_ = 0;
  std::thread accepting_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  Time lastRequest_;                  // guarded by mu_
  std::atomic<int> requests_{0};
};

}  // namespace treacle::testing
