/*
 * Wraps POSIX sockets in the connection, listener and address types declared beside it, and turns
 * host:port text into sockets. Listen and Dial both split the address with SplitHostPort, check
 * the port with ParsePort and resolve the host with LookupIP, then build a socket address with
 * ToSockaddr. A connected descriptor becomes a TCPConn through adoptSocket, which owns it from
 * then on. TCPConn and TCPListener each keep an atomic closed flag that Close sets once before
 * shutting the socket down, so blocked calls wake and report ErrClosed, while the descriptor
 * itself is closed only by the destructor. Failures come back as Error values whose text names the
 * operation, the addresses and the errno text.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "platform/errno_text.h"
#include "platform/format.h"

namespace treacle {

TREACLE_DEFINE_SENTINEL(ErrClosed, "use of closed network connection");

namespace {

socklen_t ToSockaddr(const IP& ip, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (auto v4 = ip.To4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  if (ip.size() == 16) std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// The reverse of ToSockaddr: an IPv4 socket address gives a 4-byte IP, and an IPv6 one gives its
// 16 bytes as they are, so a mapped peer stays mapped. Any other family yields an empty IP with
// port 0.
std::shared_ptr<const TCPAddr> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return std::make_shared<TCPAddr>(IP::V4(b[0], b[1], b[2], b[3]), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    return std::make_shared<TCPAddr>(IP(std::vector<uint8_t>(b, b + 16)), ntohs(sin6->sin6_port));
  }
  return std::make_shared<TCPAddr>(IP(), 0);
}

// Reads the local or the peer address of fd. A failed call, such as getpeername on an unconnected
// socket, gives the empty address, whose text is "<nil>:0".
std::shared_ptr<const TCPAddr> SocketName(int fd, bool peer) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  std::memset(&ss, 0, sizeof ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::make_shared<TCPAddr>(IP(), 0);
  return FromSockaddr(ss);
}

// Parses a decimal port 0..65535.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty()) return false;
  int value = 0;
  // from_chars takes no '+' sign or leading space, and ptr must reach the end: "80x" stops at the
  // x and fails, while "70000" parses but fails the range.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Connects a new socket to ip:port; returns the descriptor or -errno.
int ConnectTo(const IP& ip, int port) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(ip, port, ss);
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  int err = errno;
  // A signal during a blocking connect does not cancel it; the kernel carries on, so the outcome
  // is read back rather than connecting again. SO_ERROR holds that outcome once the socket turns
  // writable.
  if (err == EINTR || err == EINPROGRESS) {
    // The connect goes on in the background: wait for its outcome.
    pollfd pfd{fd, POLLOUT, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t errlen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) err = errno;
    if (err == 0) return fd;
  }
  close(fd);
  return -err;
}

// Wraps a connected socket in a TCPConn. When memory for it cannot be had,
// the socket is closed, since nothing else owns it yet.
Result<std::shared_ptr<Conn>> adoptSocket(int fd) {
  try {
    return std::shared_ptr<Conn>(std::make_shared<TCPConn>(fd));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return Fail(ErrNoMemory);
  }
}

}  // namespace

std::string TCPAddr::String() const { return JoinHostPort(ip.String(), port); }

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : fd_(fd) {
  int one = 1;
  // Small writes go out at once instead of being held back to merge with later ones, and keepalive
  // probes are turned off.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int zero = 0;
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero);
  // The addresses are read once here, while the socket is connected, so error texts, LocalAddr and
  // RemoteAddr still name both ends after shutdown.
  local_ = SocketName(fd_, false);
  remote_ = SocketName(fd_, true);
}

TCPConn::~TCPConn() { ::close(fd_); }

Error TCPConn::OpError(const char* op, int err) const {
  // A failed read gives "read tcp <local>-><remote>: read: " followed by the errno text, and err
  // is kept as the error's code.
  return ErrnoErrorf(err, "%s tcp %s->%s: %s: %s", op, local_->String(), remote_->String(), op, ErrnoText(err));
}

IOResult TCPConn::Read(std::span<uint8_t> p) {
  if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  // An empty buffer returns at once, because recv would give 0 and the loop below would report
  // that as end of stream.
  if (p.empty()) return {0, {}};
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    int err = errno;
    // A read woken by Close sees end of stream or an error: either way the
    // connection was closed under it.
    if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
    if (n == 0) return {0, ErrEOF};
    if (err == EINTR) continue;
    return {0, OpError("read", err)};
  }
}

IOResult TCPConn::Write(std::span<const uint8_t> p) {
  if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  size_t done = 0;
  while (done < p.size()) {
    // send may take only part of the buffer, so the loop goes on until all of p is gone.
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      assert(done <= p.size() && "the kernel never takes more bytes than it was given");
      continue;
    }
    int err = errno;
    // The count of bytes already sent is returned even on failure, so the caller knows how much of
    // p reached the socket.
    if (closed_.load(std::memory_order_acquire)) return {done, ErrClosed};
    if (err == EINTR) continue;
    return {done, OpError("write", err)};
  }
  return {done, {}};
}

Error TCPConn::Close() {
  // Only the first Close does the shutdown; every later one, from any thread, returns ErrClosed.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed;
  // Wakes threads blocked on the socket; the descriptor stays ours until the
  // last owner lets go, so its number cannot be reused under them.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

Error TCPConn::CloseWrite() {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  // This is a half-close: the peer sees end of stream, while reads on this side go on.
  if (::shutdown(fd_, SHUT_WR) != 0) return OpError("shutdown", errno);
  return {};
}

Error TCPConn::SetDeadline(Time) { return Error::New("set deadline: not supported"); }
Error TCPConn::SetReadDeadline(Time) { return Error::New("set read deadline: not supported"); }
Error TCPConn::SetWriteDeadline(Time) { return Error::New("set write deadline: not supported"); }

// ---- TCPListener ----

TCPListener::TCPListener(int fd) : fd_(fd), addr_(SocketName(fd, false)) {}

TCPListener::~TCPListener() { ::close(fd_); }

Result<std::shared_ptr<Conn>> TCPListener::Accept() {
  for (;;) {
    // The flag is checked before each accept and again after a failure. A failure seen after Close
    // is the shutdown waking the call, so it reports ErrClosed and not an accept error.
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return adoptSocket(fd);
    int err = errno;
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    switch (err) {
      // These belong to the pending connection, not to the listener.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EAGAIN:
        continue;
      default:
        // Any other errno, such as running out of descriptors, ends the call. The errno becomes
        // the error's code, which IsTemporaryAcceptError reads.
        return Fail(ErrnoErrorf(err, "accept tcp %s: accept4: %s", addr_->String(), ErrnoText(err)));
    }
  }
}

Error TCPListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  return {};
}

bool IsTemporaryAcceptError(const Error& err) {
  switch (err.code()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// ---- addresses and names ----

Result<HostPort> SplitHostPort(std::string_view address) {
  // Splits at the last colon. "[::1]:80" gives host "::1" and port "80", and "::1:80" fails with
  // too many colons. "[::1]" finds its last colon inside the brackets and fails with missing port.
  // "host:" gives an empty port, which the caller must reject.
  auto fail = [&](const char* why) { return Fail(Errorf("address %s: %s", address, why)); };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 != colon) return fail(end + 1 == address.size() ? "missing port in address" : "too many colons in address");
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<std::vector<IP>> LookupIP(std::string_view host) {
  if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
  auto noSuchHost = [&] { return Fail(Errorf("lookup %s: no such host", host)); };
  // The C resolver would look up only the part before a zero byte: another host.
  if (host.empty() || host.find('\0') != std::string_view::npos) return noSuchHost();
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // SOCK_STREAM in the hints limits the answer to TCP entries, instead of one entry per socket
  // type.
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
      case EAI_FAIL:
        return noSuchHost();
      case EAI_AGAIN:
        return Fail(Errorf("lookup %s: temporary failure in name resolution", host));
      case EAI_SYSTEM: {
        int err = errno;
        return Fail(ErrnoErrorf(err, "lookup %s: %s", host, ErrnoText(err)));
      }
      default: {
        std::string text = gai_strerror(rc);
        // gai_strerror text may start with a capital letter, so its first letter is lowercased to
        // match the other messages.
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return Fail(Errorf("lookup %s: %s", host, text));
      }
    }
  }
  // Freed also when memory for the list runs out half-way.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 entries count. Copying into a sockaddr_storage gives FromSockaddr room
    // for either family.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    IP ip = FromSockaddr(ss)->ip;
    // An address listed more than once is kept only at its first position, so the resolver's order
    // holds.
    bool seen = false;
    for (const IP& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(std::move(ip));
  }
  if (out.empty()) return noSuchHost();
  return out;
}

Result<std::unique_ptr<TCPListener>> Listen(std::string_view network, std::string_view address) {
  auto fail = [&](const std::string& what, int code = 0) {
    return Fail(ErrnoErrorf(code, "listen %s %s: %s", network, address, what));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return fail("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Errorf("listen %s: %v", network, hp.error()));
  int port = 0;
  if (!ParsePort(hp->port, port)) return fail("invalid port");
  IP ip;
  bool anyAddress = hp->host.empty();
  if (!anyAddress) {
    auto ips = LookupIP(hp->host);
    if (!ips) return Fail(Errorf("listen %s: %v", network, ips.error()));
    ip = ips->front();
    for (const IP& candidate : *ips) {
      if (candidate.To4()) {
        ip = candidate;
        break;
      }
    }
  }
  // Every local address: one dual-stack socket, or IPv4 alone where the
  // machine has no IPv6.
  int fd = -1;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (anyAddress) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int zero = 0;
      // With IPV6_V6ONLY off, the :: socket takes IPv4 connections too, as mapped addresses, so
      // one socket serves both families.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      len = ToSockaddr(IP(std::vector<uint8_t>(16, 0)), port, ss);
    } else {
      ip = IP::V4(0, 0, 0, 0);
    }
  }
  if (fd < 0) {
    len = ToSockaddr(ip, port, ss);
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      return fail("socket: " + ErrnoText(err), err);
    }
  }
  int one = 1;
  // Lets a restarted server bind the port while connections of its last run still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
    return fail("bind: " + ErrnoText(err), err);
  }
  if (listen(fd, 4096) != 0) {
    int err = errno;
    close(fd);
    return fail("listen: " + ErrnoText(err), err);
  }
  return std::make_unique<TCPListener>(fd);
}

Result<std::shared_ptr<Conn>> Dial(std::string_view, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Errorf("dial tcp: %v", hp.error()));
  int port = 0;
  if (!ParsePort(hp->port, port)) return Fail(Errorf("dial tcp: address %s: invalid port", address));
  std::vector<IP> ips;
  if (hp->host.empty()) {
    ips.push_back(IP::V4(127, 0, 0, 1));
  } else {
    auto found = LookupIP(hp->host);
    if (!found) return Fail(Errorf("dial tcp: %v", found.error()));
    ips = std::move(*found);
  }
  Error first;
  for (IP& ip : ips) {
    // An unspecified address stands for the local system.
    if (ip.IsUnspecified()) ip = IP::V4(127, 0, 0, 1);
    // Addresses are tried in the order found, and the first that connects wins. If none connects,
    // the error of the first attempt is returned.
    int fd = ConnectTo(ip, port);
    if (fd >= 0) return adoptSocket(fd);
    // ConnectTo returns a negative errno on failure, so -fd turns it back into the errno.
    if (!first) first = ErrnoErrorf(-fd, "dial tcp %s: connect: %s", JoinHostPort(ip.String(), port), ErrnoText(-fd));
  }
  return Fail(first);
}

}  // namespace treacle
