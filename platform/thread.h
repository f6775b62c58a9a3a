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
// catch what it has to clean up after.
Error StartThread(std::function<void()> fn) noexcept;

}  // namespace treacle
