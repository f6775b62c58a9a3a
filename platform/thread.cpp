#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "platform/errno_text.h"
#include "platform/format.h"

namespace treacle {

TREACLE_DEFINE_SENTINEL(ErrThreadEnded, "thread ended");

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
  // An exception that left the entry function would end the whole process.
  // Whoever can clean up after one catches it nearer to where it arose; this
  // is the last stop, so that one thread's failure stays its own. The forced
  // unwind of pthread_exit or a cancellation is how the thread ends: caught
  // for good, it would abort the process.
  try {
    (*fn)();
  } catch (...) {
    if (IsForcedUnwind()) throw;
  }
  return nullptr;
}

// The error of a thread that did not start. Memory may be what ran out, so
// the fixed error stands in when the text cannot be made.
Error StartError(int code) noexcept {
  try {
    return ErrnoErrorf(code, "start thread: %s", ErrnoText(code));
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
}

}  // namespace

size_t ThreadStackSize() { return kStackSize; }

// The C++ runtime hands out no pointer to an exception it did not make.
bool IsForcedUnwind() noexcept { return !std::current_exception(); }

Error StartThread(std::function<void()> fn) noexcept {
  auto* heapFn = new (std::nothrow) std::function<void()>(std::move(fn));
  if (heapFn == nullptr) return StartError(ENOMEM);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunThread, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapFn;
    return StartError(rc);
  }
  return {};
}

}  // namespace treacle
