/*
 * Provides the helpers the SOCKS5 tests share: raw protocol bytes, a log captured in an unlinked
 * temporary file, and a server that Serves on its own thread from an ephemeral loopback listener.
 * It also supplies raw loopback clients and destinations that serve each connection on a thread,
 * fakes that script reads or record and fail writes, and /proc counts used to look for leaks.
 * TestServer wires the capture's logger into the configuration before setup runs and the server is
 * built, then starts Serve. Its destructor first closes the listener through Stop and then waits
 * until the server has no live threads.
 */
#include "tests/socks5/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/time.h"

namespace treacle::socks5::testing {

// Each value keeps only its low eight bits when cast to char, so 0x1ff becomes 0xff.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Port 1080 gives the bytes 0x04 and 0x38.
std::string Port16(int port) { return B({(port >> 8) & 0xff, port & 0xff}); }

// Version 5, the command, a reserved zero and address type 1, then the ip bytes as given and the
// port.
std::string RequestIPv4(uint8_t cmd, std::initializer_list<int> ip, int port) {
  return B({5, cmd, 0, 1}) + B(ip) + Port16(port);
}

// Address type 3, a one-byte length taken from name.size(), the name itself and then the port.
std::string RequestName(uint8_t cmd, std::string_view name, int port) {
  return B({5, cmd, 0, 3, static_cast<int>(name.size())}) + std::string(name) + Port16(port);
}

std::string Reply(uint8_t code) { return B({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

// ---- LogCapture ----

LogCapture::LogCapture() {
  // mkstemp overwrites the X's in place, so the template has to be a writable array.
  char path[] = "/tmp/socks5-log-XXXXXX";
  fd_ = mkstemp(path);
  if (fd_ < 0) std::abort();
  // Unlinking at once removes the name, but the file lives on through fd_ until the destructor
  // closes it.
  unlink(path);
  logger_ = std::make_shared<treacle::Logger>(fd_, "", treacle::Logger::kStandard);
}

LogCapture::~LogCapture() { close(fd_); }

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the descriptor's offset untouched, and that offset is shared with the logger
    // built on the same fd_.
    ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Checks the shape only: any digit fits each 'd', so a month of 99 still passes, and a match
// returns 20.
size_t StampLength(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return 0;
  }
  return kShape.size();
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::string text = Text();
  size_t start = 0;
  // Empty text yields no lines, and a trailing newline adds no empty last line, but a blank line
  // in the middle comes out as "BAD STAMP: ".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (size_t n = StampLength(line)) {
      out.push_back(line.substr(n));
    } else {
      out.push_back("BAD STAMP: " + line);
    }
    start = end + 1;
  }
  return out;
}

// ---- TestServer ----

TestServer::TestServer(const std::function<void(Config&)>& setup) {
  IgnoreSigpipe();
  // Set before setup runs, so setup can replace the logger.
  config.Logger = log_.logger();
  if (setup) setup(config);
  server_ = std::move(*New(config));
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << "listen: " << l.error().message();
    std::abort();
  }
  listener_ = std::move(*l);
  port_ = listener_->Address()->port;
  // served_ is written before ended_, so once ServeEnded is true Stop's result is in place.
  serving_ = std::thread([this] {
    served_ = server_->Serve(*listener_);
    ended_.store(true);
  });
}

TestServer::~TestServer() {
  (void)Stop();
  // The threads use the server and its log: freeing them under a thread that
  // never ended would turn one failed test into a crash elsewhere.
  if (!WaitIdle()) std::abort();
}

std::string TestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Polls LiveThreads every millisecond up to a 30 s deadline.
bool TestServer::WaitIdle() const {
  const Time deadline = Now().Add(30 * Second);
  while (server_->LiveThreads() > 0) {
    if (Now().After(deadline)) {
      ADD_FAILURE() << server_->LiveThreads() << " server threads still run after 30 s";
      return false;
    }
    Sleep(Millisecond);
  }
  return true;
}

Error TestServer::Stop() {
  // A second call skips the close and join and only returns the stored result; the join makes
  // served_ safe to read.
  if (!stopped_) {
    stopped_ = true;
    (void)listener_->Close();
    serving_.join();
  }
  return served_;
}

// ---- raw sockets ----

bool SendAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a signal.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Whatever was read before an error is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // TCP_NODELAY sends small test writes at once rather than holding them back.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A failed connect only records a failure, so later calls on fd_ fail too.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
  }
}

Client::~Client() { close(fd_); }

void Client::Send(std::string_view bytes) { EXPECT_TRUE(SendAll(fd_, bytes)) << std::strerror(errno); }

std::string Client::Read(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string Client::ReadAll() { return ReadToEnd(fd_); }

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

int Client::LocalPort() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// ---- Dest ----

Dest::Dest(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  IgnoreSigpipe();
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // Binding port 0 takes an ephemeral port, which getsockname then reports.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listenFd_, 1024) != 0) {
    ADD_FAILURE() << "dest listen: " << std::strerror(errno);
    std::abort();
  }
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  accepting_ = std::thread([this] {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // shutdown in the destructor makes a blocked accept4 fail, and that ends this loop.
        return;  // the listener was shut down
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // accepted_ counts at accept, while served_ counts only after close, so WaitServed(n)
      // returns once n descriptors have been closed.
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        close(fd);
        served_.fetch_add(1);
      });
    }
  });
}

Dest::~Dest() {
  ::shutdown(listenFd_, SHUT_RDWR);
  accepting_.join();
  close(listenFd_);
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
}

void Dest::WaitServed(int n) const {
  while (served_.load() < n) Sleep(Millisecond);
}

void Dest::Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

void Dest::Reset(int fd) {
  // Lingering on with a zero timeout makes the close that Dest performs after serve returns send a
  // reset instead of a FIN.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// ---- fakes ----

IOResult ScriptedReader::Read(std::span<uint8_t> p) {
  // Counts every call, including those after the script has run out.
  ++reads_;
  if (chunk_ >= chunks_.size()) return {0, last_};
  const std::string& c = chunks_[chunk_];
  // A chunk larger than the buffer spans several Reads; "abcde" with a 2-byte buffer gives "ab",
  // "cd" and "e", and an empty chunk gives 0 bytes and moves on.
  size_t n = std::min(p.size(), c.size() - offset_);
  std::memcpy(p.data(), c.data() + offset_, n);
  offset_ += n;
  if (offset_ >= c.size()) {
    ++chunk_;
    offset_ = 0;
  }
  return {n, {}};
}

size_t ScriptedReader::Remaining() const {
  size_t n = 0;
  for (size_t i = chunk_; i < chunks_.size(); ++i) n += chunks_[i].size();
  // Only the current chunk is partly consumed, and offset_ is 0 whenever chunk_ is past the end.
  return n - offset_;
}

IOResult RecordingWriter::Write(std::span<const uint8_t> p) {
  if (fail) return {0, fail};
  writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  return {p.size(), {}};
}

void EventLog::Add(std::string e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<std::string> EventLog::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

IOResult WatchConn::Read(std::span<uint8_t> p) {
  {
    std::lock_guard lock(mu_);
    reads_.push_back(p.size());
  }
  return inner_->Read(p);
}

IOResult WatchConn::Write(std::span<const uint8_t> p) {
  size_t count;
  {
    std::lock_guard lock(mu_);
    writes_.push_back(p.size());
    // count is this write's position from 1, so with failAfter 2 the third and later writes fail,
    // and even failed writes are recorded.
    count = writes_.size();
  }
  if (failWrites && count > failAfter) return {0, failWrites};
  return inner_->Write(p);
}

Error WatchConn::Close() {
  // The event is logged before the inner connection closes.
  if (events_) events_->Add(name_ + " closed");
  return inner_->Close();
}

std::shared_ptr<const Addr> WatchConn::RemoteAddr() const {
  if (hideRemote) return std::make_shared<OtherAddr>();
  return inner_->RemoteAddr();
}

std::vector<size_t> WatchConn::ReadSizes() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::vector<size_t> WatchConn::WriteSizes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Error HalfCloseConn::CloseWrite() {
  // Succeeds only when the wrapped connection itself supports CloseWrite.
  if (auto* half = dynamic_cast<CloseWriter*>(inner().get())) return half->CloseWrite();
  return Error::New("no half-close");
}

ConnPair MakeConnPair() {
  IgnoreSigpipe();
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message();
    std::abort();
  }
  ConnPair pair;
  // The connect finishes through the listen backlog before Accept runs, so one thread is enough.
  pair.client = std::make_unique<Client>((*l)->Address()->port);
  auto accepted = (*l)->Accept();
  if (!accepted) {
    ADD_FAILURE() << accepted.error().message();
    std::abort();
  }
  pair.server = *accepted;
  return pair;
}

namespace {
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", and any other name that begins with a dot.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

int OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // less the one opendir holds
// Each entry under /proc/self/task is one thread of this process.
int RunningThreads() { return CountEntries("/proc/self/task"); }

}  // namespace treacle::socks5::testing
