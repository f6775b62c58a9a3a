/*
 * Starts child processes with output sent to temporary files and stdin from /dev/null, and
 * collects their exit status. Spawn forks, WaitFor polls waitpid without blocking, and
 * DecodeStatus maps the result. Process keeps status_ at -1 until the child is reaped, so the
 * destructor knows whether it must still kill it.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace treacle::testing {
namespace {

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempPath(const char* tag) {
  std::string tmpl = std::string("/tmp/treacle-test-") + tag + "-XXXXXX";
  // mkstemp creates the file under a unique name; only the path is kept, and the child reopens it
  // with truncation.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  return tmpl;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed, as other threads may hold locks.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment without proxy settings, which curl would otherwise obey.
  std::vector<char*> env;
  // Only pointers are copied, and the names are compared in lower case, so HTTP_PROXY and
  // http_proxy are both dropped, as is no_proxy.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.ends_with("_proxy")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = fork();
  // The parent returns here with the child's pid, or -1 if fork failed.
  if (pid != 0) return pid;
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // execve does not search PATH, so args[0] must be a path; if exec fails the child exits with
  // 127.
  execve(args[0], args.data(), env.data());
  _exit(127);
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // For example, a child killed by signal 9 gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for pid up to timeoutMs; returns the decoded status or -1.
int WaitFor(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return DecodeStatus(raw);
    // waitpid fails if the pid is not a child or was already reaped.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string ProgramPath() {
  const char* p = std::getenv("TREACLE_BINARY");
  // The environment variable, when set, overrides the path fixed at build time.
  return p ? p : TREACLE_BINARY_PATH;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs) {
  std::string outPath = TempPath("out"), errPath = TempPath("err");
  pid_t pid = Spawn(argv, outPath, errPath);
  ProcessResult res;
  res.status = WaitFor(pid, timeoutMs);
  if (res.status < 0) {
    // On time-out the child is killed and reaped so no zombie remains, and status stays -1.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  res.out = ReadFile(outPath);
  res.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return res;
}

Process::Process(const std::vector<std::string>& argv)
    : outPath_(TempPath("out")), errPath_(TempPath("err")) {
  pid_ = Spawn(argv, outPath_, errPath_);
}

Process::~Process() {
  // A child already reaped by Wait or Signal is not killed, since its pid may belong to another
  // process by now.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::string Process::Out() const { return ReadFile(outPath_); }
std::string Process::Err() const { return ReadFile(errPath_); }

bool Process::WaitForOutput(const std::string& text, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both files are reread in full every 5 ms, so the text can appear in either one.
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Process::Signal(int sig, int timeoutMs) {
  // Once the status is known, no signal is sent to the pid.
  if (status_ >= 0) return status_;
  kill(pid_, sig);
  return Wait(timeoutMs);
}

int Process::Wait(int timeoutMs) {
  if (status_ >= 0) return status_;
  // A time-out leaves status_ at -1, so a later Wait or Signal tries again.
  status_ = WaitFor(pid_, timeoutMs);
  return status_;
}

}  // namespace treacle::testing
