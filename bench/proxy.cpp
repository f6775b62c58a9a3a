// The whole proxy as a user meets it: the real binary, run as a child process,
// between a local source and sink. Reports, side by side in one run, the
// throughput direct over loopback and through the proxy in both directions
// with the proxy's CPU time per GB, and how close throttled downloads come to
// the configured rate.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/time.h"

namespace treacle {
namespace {

// A local peer: a connection that starts with 'D' receives bytes until it
// closes; one that starts with 'U' has everything it sends read and dropped.
class Peer {
 public:
  Peer() {
    listener_ = std::move(Listen("tcp", "127.0.0.1:0").value());
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::thread([conn = *c] { Serve(conn); }).detach();
      }
    });
  }
  ~Peer() {
    (void)listener_->Close();
    accepting_.join();
  }
  int port() const { return listener_->Address()->port; }

 private:
  static void Serve(std::shared_ptr<Conn> c) {
    uint8_t mode = 0;
    if (ReadByte(*c, mode)) return;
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
  std::unique_ptr<TCPListener> listener_;
  std::thread accepting_;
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

}  // namespace
}  // namespace treacle

BENCHMARK_MAIN();
