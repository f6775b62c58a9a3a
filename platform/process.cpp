#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace treacle {
namespace {

void ExitOnSignal(int) { _exit(2); }

}  // namespace

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

void InitProcess() {
  IgnoreSigpipe();
  struct sigaction sa = {};
  sa.sa_handler = ExitOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Thousands of connections need thousands of descriptors.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Every batch wait of the throttle would otherwise end up to 50 us late;
  // threads started later inherit the setting.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace treacle
