/*
 * Defines the out-of-memory and unknown-exception sentinels and the heap side of Error: New
 * allocates a counted record carrying its own text, the assignments and Release keep the count
 * right, and CaughtError turns the exception being handled into an Error.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace treacle {

TREACLE_DEFINE_SENTINEL(ErrNoMemory, "cannot allocate memory", ENOMEM);
TREACLE_DEFINE_SENTINEL(ErrUnknownException, "unknown exception");

Error Error::New(std::string_view message, int code) {
  // One allocation: the record followed by its text.
  void* mem = ::operator new(sizeof(detail::ErrorRecord) + message.size());
  char* text = static_cast<char*>(mem) + sizeof(detail::ErrorRecord);
  if (!message.empty()) std::memcpy(text, message.data(), message.size());
  Error e;
  e.rec_ = new (mem) detail::ErrorRecord{std::string_view(text, message.size()), {1}, code, false};
  return e;
}

Error& Error::operator=(const Error& other) noexcept {
  if (rec_ != other.rec_) {
    // Equal records skip counting; otherwise the new record gains its reference before the old one
    // loses its own.
    other.Retain();
    if (rec_ != nullptr && !rec_->immortal) Release();
    rec_ = other.rec_;
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    if (rec_ != nullptr && !rec_->immortal) Release();
    rec_ = other.rec_;
    other.rec_ = nullptr;
  }
  return *this;
}

void Error::Release() const {
  // acq_rel lets the thread dropping the last reference see every earlier use before it destroys
  // the record.
  if (rec_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rec_->~ErrorRecord();
    ::operator delete(const_cast<detail::ErrorRecord*>(rec_));
  }
}

Error CaughtError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  } catch (const std::exception& e) {
    // Copying what() into a new record can itself fail to allocate; that also becomes ErrNoMemory.
    try {
      return Error::New(e.what());
    } catch (const std::bad_alloc&) {
      return ErrNoMemory;
    }
  } catch (...) {
    return ErrUnknownException;
  }
}

}  // namespace treacle
