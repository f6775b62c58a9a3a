// A real SOCKS5 client, curl, fetching a page from a small local HTTP server
// through the server.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/socks5/harness.h"

// No comment needed here.
extern char** environ;

namespace treacle::socks5 {
namespace {

using testing::Dest;
using testing::TestServer;

const char* const kCurl = "/usr/bin/curl";
const std::string kBody = "hello through the proxy\n";

// Answers one HTTP request with kBody and closes.
void ServePage(int fd) {
  // Collects bytes only until the blank line that ends the headers, because a GET carries no body;
  // an end of stream or an error before then returns without replying.
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  // Content-Length and "Connection: close" let curl find the end of the body; Dest closes fd once
  // this returns.
  testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody);
}

struct CurlResult {
  // Stays -1 when the pipe or the spawn fails, or when curl is ended by a signal.
  int status = -1;
  std::string out;
};

// Runs curl with only PATH in its environment, so no *_proxy variable
// interferes, and returns its exit status and standard output.
CurlResult RunCurl(std::vector<std::string> args) {
  // The path also serves as argv[0].
  args.insert(args.begin(), kCurl);
  std::vector<char*> argv;
  // The pointers point into args, which outlives posix_spawn because both live in this frame.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A writable array, because envp takes char* rather than const char*.
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};

  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end, and both original ends are then closed so
  // the child holds only stdout.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid;
  int rc = posix_spawn(&pid, kCurl, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or ReadToEnd would never see end of stream while this
  // process still held a writer.
  close(out[1]);
  CurlResult result;
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  // Reading everything before waitpid keeps curl from blocking on a full pipe.
  result.out = testing::ReadToEnd(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The system's resolver, watched: which names the server looked up.
class WatchedResolver : public DNSResolver {
 public:
  // Records each name before delegating, under mu because server threads may resolve at the same
  // time.
  Resolved Resolve(Context ctx, std::string_view name) const override {
    {
      std::lock_guard lock(mu);
      names.emplace_back(name);
    }
    return DNSResolver::Resolve(ctx, name);
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> names;
};

struct CurlCase {
  const char* name;
  const char* proxyFlag;
  const char* host;
  // Compared in order with WatchedResolver::names, so duplicates and order both count.
  std::vector<std::string> lookedUp;  // by the server
};

class CurlTest : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlTest, FetchesAPageThroughTheProxy) {
  if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const auto& c = GetParam();
  Dest web(ServePage);
  auto resolver = std::make_shared<WatchedResolver>();
  // The lambda fills the configuration before the server is built, so the server uses this
  // resolver.
  TestServer s([&](Config& conf) { conf.Resolver = resolver; });
  // --max-time bounds a stalled fetch at 60 s, so a hang fails the test instead of blocking it.
  CurlResult r = RunCurl({"--silent", "--show-error", "--max-time", "60", c.proxyFlag, s.address(),
                          "http://" + std::string(c.host) + ":" + std::to_string(web.port()) + "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBody);
  // The server's threads may still be logging after curl exits, so the log and names are checked
  // only once it is idle.
  s.WaitIdle();
  EXPECT_TRUE(s.log().Messages().empty()) << s.log().Text();
  std::lock_guard lock(resolver->mu);
  EXPECT_EQ(resolver->names, c.lookedUp);
}

// With --socks5 curl resolves the host itself, and with a literal address there is nothing to look
// up, so those two cases expect no lookups; the third expects the server to resolve "localhost"
// exactly once.
INSTANTIATE_TEST_SUITE_P(Curl, CurlTest,
                         ::testing::Values(CurlCase{"ClientResolves", "--socks5", "127.0.0.1", {}},
                                           CurlCase{"HostnameModeWithAddress", "--socks5-hostname", "127.0.0.1", {}},
                                           CurlCase{"ProxyResolvesLocalhost", "--socks5-hostname", "localhost",
                                                    {"localhost"}}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace treacle::socks5
