/*
 * Builds the test bodies and checksums, and handles each connection of the HTTP test server. Serve
 * runs concurrently on LoopbackServer threads, so lastRequest_ is guarded by mu_ and requests_ is
 * atomic.
 */
#include "tests/support/http_server.h"

#include <cstdlib>

namespace treacle::testing {

// For example, Pattern(3) holds PatternByte 0, 1, 2, which are the bytes 3, 10, 17.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = PatternByte(i);
  return s;
}

uint64_t Checksum(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  // Each byte is XORed in and then multiplied, so the same bytes in another order give another
  // value.
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

Time HttpServer::LastRequestAt() const {
  std::lock_guard lock(mu_);
  return lastRequest_;
}

void HttpServer::Serve(std::shared_ptr<Conn> c) {
  std::string in;
  uint8_t buf[65536];
  size_t headEnd;
  // The head counts as complete only once the blank line has arrived; a read error before that
  // drops the connection with no reply.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    IOResult r = c->Read(buf);
    in.append(buf, buf + r.n);
    if (r.err) return;
  }
  {
    std::lock_guard lock(mu_);
    lastRequest_ = Now();
  }
  ++requests_;
  std::string head = in.substr(0, headEnd);
  // The body may already hold upload bytes that came in the same reads as the head.
  std::string body = in.substr(headEnd + 4);
  std::string reply;
  if (head.starts_with("GET /bytes/")) {
    // The offset 11 skips "GET /bytes/", and strtoull stops at the following space: "GET /bytes/5
    // HTTP/1.1" gives 5. No digits there gives 0, which is an empty body.
    reply = Pattern(std::strtoull(head.c_str() + 11, nullptr, 10));
  } else if (head.starts_with("POST /upload")) {
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) at = head.find("content-length: ");
    // The offset 16 skips "Content-Length: ". Without that header want is 0, so only the bytes
    // already read are counted.
    size_t want = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
    while (body.size() < want) {
      IOResult r = c->Read(buf);
      body.append(buf, buf + r.n);
      if (r.err) return;
    }
    // For example, a 5-byte upload answers "5 " followed by its checksum in decimal.
    reply = std::to_string(body.size()) + " " + std::to_string(Checksum(body));
  } else {
    reply = "hello";
  }
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply;
  (void)c->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  (void)c->Close();
}

}  // namespace treacle::testing
