// The whole proxy as a user meets it: the real binary, run as a child process,
// between a local source and sink. Reports, side by side in one run, the
// throughput direct over loopback and through the proxy in both directions
// with the proxy's CPU time per GB, how close throttled downloads come to
// the configured rate, and what 2,000 held CONNECTs cost the proxy: resident
// memory per connection, and its threads and descriptors before, while held
// and after they close.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace treacle {
namespace {

// A local peer: a connection that starts with 'D' receives bytes until it
// closes; one that starts with 'U' has everything it sends read and dropped;
// one that starts with 'E' gets back every byte it sends, that first one
// included. Each connection has its own thread with the proxy's modest stack,
// so thousands of them can be open at once.
class Peer {
 public:
  Peer() {
    listener_ = std::move(Listen("tcp", "127.0.0.1:0").value());
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) {
          // Out of descriptors for a moment: the clients see it, not a peer
          // that silently stopped accepting.
          if (!IsTemporaryAcceptError(c.error())) return;
          Sleep(10 * Millisecond);
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          accepted_.push_back(*c);
        }
        (void)StartThread([conn = *c] { Serve(conn); });
      }
    });
  }
  ~Peer() {
    (void)listener_->Close();
    accepting_.join();
  }
  int port() const { return listener_->Address()->port; }
  // Closes the peer's end of every connection it has accepted, as a server
  // does once it is done. The proxy passes no half-close on, so a client's
  // close alone never reaches the peer, and the proxy keeps that connection
  // until the destination hangs up.
  void HangUp() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& weak : accepted_) {
      if (auto c = weak.lock()) (void)c->Close();
    }
    accepted_.clear();
  }

 private:
  static void Serve(std::shared_ptr<Conn> c) {
    uint8_t mode = 0;
    if (ReadByte(*c, mode)) return;
    if (mode == 'E') return Echo(*c, mode);
    std::vector<uint8_t> buf(256 * 1024, 'x');
    if (mode == 'D') {
      while (!c->Write(buf).err) {
      }
    } else {
      while (!c->Read(buf).err) {
      }
    }
    (void)c->Close();
  }
  // A small buffer: echoed connections are many and carry little.
  static void Echo(Conn& c, uint8_t first) {
    uint8_t buf[512];
    buf[0] = first;
    size_t n = 1;
    while (!c.Write(std::span<const uint8_t>(buf, n)).err) {
      IOResult r = c.Read(buf);
      if (r.err) break;
      n = r.n;
    }
    (void)c.Close();
  }
  std::unique_ptr<TCPListener> listener_;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Conn>> accepted_;  // guarded by mu_
};

// The proxy binary as a child process.
class ProxyProcess {
 public:
  ProxyProcess(const std::string& rate, const std::string& latency) {
    port_ = Listen("tcp", "127.0.0.1:0").value()->Address()->port;
    std::string listen = address();
    pid_ = fork();
    if (pid_ == 0) {
      execl(TREACLE_BINARY, TREACLE_BINARY, "-listen", listen.c_str(), "-rate", rate.c_str(), "-latency",
            latency.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it negotiates; a probe that ends there is not logged.
    for (int i = 0; i < 500; ++i) {
      if (auto c = Dial("tcp", address())) {
        uint8_t reply[2];
        if (!(*c)->Write(AsBytes(std::string{5, 1, 0})).err && !ReadFull(**c, reply).err) return;
      }
      Sleep(10 * Millisecond);
    }
  }
  ~ProxyProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // User plus system CPU seconds the proxy has used so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // A number from /proc/PID/status: "VmRSS" in KiB, "Threads"; -1 if absent.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  long ResidentKiB() const { return Status("VmRSS"); }
  long Threads() const { return Status("Threads"); }
  long Descriptors() const {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return ec ? -1 : n;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A connection to the peer, direct or through the proxy.
std::shared_ptr<Conn> Open(int peerPort, const std::string* proxy, char mode) {
  if (proxy == nullptr) {
    auto c = Dial("tcp", "127.0.0.1:" + std::to_string(peerPort)).value();
    (void)c->Write(AsBytes(std::string(1, mode)));
    return c;
  }
  auto c = Dial("tcp", *proxy).value();
  std::string hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(peerPort >> 8),
                       static_cast<char>(peerPort & 255), mode};
  (void)c->Write(AsBytes(hello));
  uint8_t reply[12];
  if (ReadFull(*c, reply).err || reply[3] != 0) return nullptr;
  return c;
}

// Moves `total` bytes in the given direction and returns the seconds it took.
double Transfer(int peerPort, const std::string* proxy, char mode, size_t total) {
  auto c = Open(peerPort, proxy, mode);
  if (!c) return -1;
  std::vector<uint8_t> buf(256 * 1024, 'y');
  Time start = Now();
  size_t moved = 0;
  while (moved < total) {
    IOResult r = mode == 'D' ? c->Read(buf) : c->Write(std::span<const uint8_t>(buf).first(std::min(buf.size(), total - moved)));
    moved += r.n;
    if (r.err) break;
  }
  double secs = static_cast<double>(Since(start)) / Second;
  (void)c->Close();
  return moved >= total ? secs : -1;
}

void BM_Throughput(benchmark::State& state) {
  IgnoreSigpipe();
  const size_t total = size_t{512} << 20;
  Peer peer;
  ProxyProcess proxy("2000000", "0");
  std::string addr = proxy.address();
  for (auto _ : state) {
    double directDown = Transfer(peer.port(), nullptr, 'D', total);
    double directUp = Transfer(peer.port(), nullptr, 'U', total);
    double cpu0 = proxy.CpuSeconds();
    double proxyDown = Transfer(peer.port(), &addr, 'D', total);
    double proxyUp = Transfer(peer.port(), &addr, 'U', total);
    double cpu = proxy.CpuSeconds() - cpu0;
    double gb = 2.0 * static_cast<double>(total) / 1e9;
    state.counters["direct_down_MBps"] = total / 1e6 / directDown;
    state.counters["proxy_down_MBps"] = total / 1e6 / proxyDown;
    state.counters["down_ratio"] = directDown / proxyDown;
    state.counters["direct_up_MBps"] = total / 1e6 / directUp;
    state.counters["proxy_up_MBps"] = total / 1e6 / proxyUp;
    state.counters["up_ratio"] = directUp / proxyUp;
    state.counters["proxy_cpu_s_per_GB"] = cpu / gb;
  }
}
BENCHMARK(BM_Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Concurrent downloads at -rate 100 for a few seconds: the bytes they moved
// together per second as a ratio of the configured 102,400.
void BM_ThrottledDownloads(benchmark::State& state) {
  IgnoreSigpipe();
  const int n = static_cast<int>(state.range(0));
  const Duration run = 3 * Second;
  Peer peer;
  ProxyProcess proxy("100", "0");
  std::string addr = proxy.address();
  for (auto _ : state) {
    std::vector<std::shared_ptr<Conn>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(Open(peer.port(), &addr, 'D'));
    std::vector<std::atomic<size_t>> moved(n);
    std::vector<std::thread> readers;
    Time start = Now();
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([&, i] {
        std::vector<uint8_t> buf(32768);
        while (Since(start) < run) {
          IOResult r = conns[i]->Read(buf);
          moved[i] += r.n;
          if (r.err) return;
        }
      });
    }
    for (auto& t : readers) t.join();
    double secs = static_cast<double>(Since(start)) / Second;
    size_t sum = 0, least = SIZE_MAX, most = 0;
    for (auto& m : moved) {
      sum += m;
      least = std::min<size_t>(least, m);
      most = std::max<size_t>(most, m);
    }
    for (auto& c : conns) (void)c->Close();
    state.counters["ratio"] = static_cast<double>(sum) / secs / 102400.0;
    state.counters["fairness_min_over_max"] = most ? static_cast<double>(least) / most : 0;
  }
}
BENCHMARK(BM_ThrottledDownloads)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Writes `out`, then reads exactly in.size() bytes back.
Error Exchange(Conn& c, const std::string& out, std::span<uint8_t> in) {
  if (Error err = c.Write(AsBytes(out)).err) return err;
  return ReadFull(c, in).err;
}

// A CONNECT through the proxy to the peer's echo, taken step by step so that a
// failure says where, and confirmed by one byte there and back: only then are
// all of the proxy's threads for it running. The empty text is success.
std::string OpenHeld(const std::string& proxy, int peerPort, std::shared_ptr<Conn>& out) {
  auto c = Dial("tcp", proxy);
  if (!c) return std::string(c.error().message());
  // A proxy or peer that never answers fails the run instead of hanging it.
  if (auto* tcp = dynamic_cast<TCPConn*>(c->get())) {
    timeval wait = {10, 0};
    setsockopt(tcp->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  Conn& conn = **c;
  uint8_t choice[2];
  if (Error err = Exchange(conn, {5, 1, 0}, choice)) return "greeting: " + std::string(err.message());
  if (choice[0] != 5 || choice[1] != 0) return "greeting refused";
  std::string request = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(peerPort >> 8), static_cast<char>(peerPort & 255)};
  uint8_t reply[10];
  if (Error err = Exchange(conn, request, reply)) return "CONNECT: " + std::string(err.message());
  if (reply[1] != 0) return "CONNECT refused with code " + std::to_string(reply[1]);
  uint8_t echo[1];
  if (Error err = Exchange(conn, "E", echo)) return "echo: " + std::string(err.message());
  if (echo[0] != 'E') return "echo came back wrong";
  out = *c;
  return "";
}

// Opens n held connections, several at a time: each one waits for the
// throttle's next batch on the way there and back, so one after another they
// would take the better part of a minute. On failure the text says which
// connection failed and how; the ones opened by then are in `held`, the rest
// are null.
std::string OpenAll(const std::string& proxy, int peerPort, int n, std::vector<std::shared_ptr<Conn>>& held) {
  held.assign(n, nullptr);
  std::atomic<int> next{0};
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> openers;
  for (int t = 0; t < 32; ++t) {
    openers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        std::string err = OpenHeld(proxy, peerPort, held[i]);
        if (err.empty()) continue;
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = "connection " + std::to_string(i + 1) + " of " + std::to_string(n) + ": " + err;
        next = n;
        return;
      }
    });
  }
  for (auto& t : openers) t.join();
  return failure;
}

// Raises the soft open-files limit to the hard one, then checks it covers n
// held connections: this process holds its own end of each and the peer's,
// with room for the rest. The proxy inherits the same hard limit, raises to
// it too, and needs about as many.
bool EnoughDescriptors(int n, std::string& why) {
  const unsigned long have = RaiseOpenFilesLimit();
  const unsigned long need = 2 * static_cast<unsigned long>(n) + 256;
  if (have >= need) return true;
  why = "open-files limit " + std::to_string(have) + " is below the " + std::to_string(need) + " that " +
        std::to_string(n) + " held connections need; raise the hard limit (ulimit -Hn)";
  return false;
}

// Waits, for at most 30 s, until the proxy is back to its idle threads and
// descriptors: its connection threads end some time after both ends close.
void AwaitIdle(const ProxyProcess& proxy, long threads, long fds) {
  Time start = Now();
  while ((proxy.Threads() > threads || proxy.Descriptors() > fds) && Since(start) < 30 * Second) {
    Sleep(50 * Millisecond);
  }
}

// What held CONNECTs cost the proxy: resident memory per connection while
// 2,000 are open at once, and its threads and descriptors before, while held
// and after all close. After, they should be back to before.
void BM_HeldConnects(benchmark::State& state) {
  IgnoreSigpipe();
  const int n = static_cast<int>(state.range(0));
  std::string why;
  if (!EnoughDescriptors(n, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Peer peer;
  // Each connection's share must stay at least 100 bytes per second, or its
  // allowance is 0 and its echo never comes back: -rate 100 stops at 1,024.
  ProxyProcess proxy("1000", "0");
  std::string addr = proxy.address();
  for (auto _ : state) {
    // The first connection through a fresh process pays for its one-time
    // setup, which is no per-connection cost: it comes and goes before the
    // baseline is read.
    long idleThreads = proxy.Threads(), idleFds = proxy.Descriptors();
    std::shared_ptr<Conn> first;
    if (std::string err = OpenHeld(addr, peer.port(), first); !err.empty()) {
      state.SkipWithError(("first connection: " + err).c_str());
      break;
    }
    (void)first->Close();
    first.reset();
    peer.HangUp();
    AwaitIdle(proxy, idleThreads, idleFds);
    long rssBefore = proxy.ResidentKiB();
    long threadsBefore = proxy.Threads(), fdsBefore = proxy.Descriptors();

    std::vector<std::shared_ptr<Conn>> held;
    std::string err = OpenAll(addr, peer.port(), n, held);
    long rssHeld = proxy.ResidentKiB();
    long threadsHeld = proxy.Threads(), fdsHeld = proxy.Descriptors();
    for (auto& c : held) {
      if (c) (void)c->Close();
    }
    held.clear();
    peer.HangUp();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    AwaitIdle(proxy, threadsBefore, fdsBefore);

    state.counters["KiB_per_conn"] = static_cast<double>(rssHeld - rssBefore) / n;
    state.counters["threads_before"] = threadsBefore;
    state.counters["threads_held"] = threadsHeld;
    state.counters["threads_after"] = proxy.Threads();
    state.counters["fds_before"] = fdsBefore;
    state.counters["fds_held"] = fdsHeld;
    state.counters["fds_after"] = proxy.Descriptors();
  }
}
BENCHMARK(BM_HeldConnects)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace treacle

BENCHMARK_MAIN();
