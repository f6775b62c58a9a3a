#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/errno_text.h"
#include "platform/format.h"

namespace treacle {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps about 768 KiB of thread-local state on each stack.
constexpr size_t kStackSize = 2048 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
// AddressSanitizer pads every frame with red zones.
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 256 * 1024;
#endif

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

size_t ThreadStackSize() { return kStackSize; }

Error StartThread(std::function<void()> fn) {
  auto* heapFn = new (std::nothrow) std::function<void()>(std::move(fn));
  if (heapFn == nullptr) return ErrnoErrorf(ENOMEM, "start thread: %s", ErrnoText(ENOMEM));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunThread, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapFn;
    return ErrnoErrorf(rc, "start thread: %s", ErrnoText(rc));
  }
  return {};
}

}  // namespace treacle
