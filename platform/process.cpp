#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace treacle {
namespace {

// The C library gives each of the first threads an arena of its own, and each
// arena reserves 64 MiB of address space: under a limit on the address space
// that would leave room for only a few hundred connections. The threads
// allocate little once a connection is set up, so two arenas are enough.
constexpr int kMallocArenas = 2;

void ExitOnSignal(int) { _exit(2); }

void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is this one: the lower ones are
    // open by now.
    int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

}  // namespace

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

unsigned long RaiseOpenFilesLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

void InitProcess() {
  OpenMissingStandardDescriptors();
  tzset();

  IgnoreSigpipe();
  struct sigaction sa = {};
  sa.sa_handler = ExitOnSignal;
  sigemptyset(&sa.sa_mask);
  // The console's interrupt keys (Ctrl+C, Ctrl+\), a closed terminal and a
  // plain kill all end the process the same way.
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
  // Unless they came ignored: nohup ignores a closed terminal, and a shell
  // ignores Ctrl+\ in a script's background jobs, so that the program outlives
  // the terminal it was started from.
  for (int sig : {SIGHUP, SIGQUIT}) {
    struct sigaction inherited = {};
    if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }

  // Thousands of connections need thousands of descriptors.
  RaiseOpenFilesLimit();

  mallopt(M_ARENA_MAX, kMallocArenas);

  // Every batch wait of the throttle would otherwise end up to 50 us late;
  // threads started later inherit the setting.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace treacle
