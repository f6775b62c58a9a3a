#pragma once

#include <cstddef>
#include <functional>

#include "platform/error.h"

namespace treacle {

// The stack size of the threads we start: modest, so that thousands of
// connections fit, but large enough for the sanitizers' own use of the stack
// and thread-local storage.
size_t ThreadStackSize();

// Starts fn on a new detached thread with ThreadStackSize(). A thread that
// cannot be started is an error value; fn is then dropped without running.
// An exception that fn lets out ends fn's thread only, silently: fn must
// catch what it has to clean up after. So does pthread_exit (or a
// cancellation), whose unwind runs fn's destructors on the way.
Error StartThread(std::function<void()> fn) noexcept;

// True in a catch block whose exception is not a C++ one: above all the forced
// unwind that ends a thread (pthread_exit, a cancellation). A catch-all must
// rethrow it, as it must any exception of another language: caught for good,
// the forced unwind aborts the process. (A handler for abi::__forced_unwind
// would tell it too, but binds a reference to an object that does not exist.)
bool IsForcedUnwind() noexcept;

// "thread ended": the outcome of work whose thread was ended before the work
// could report one (pthread_exit or a cancellation unwound it).
extern const Error& ErrThreadEnded;

}  // namespace treacle
