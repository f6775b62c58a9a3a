#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace treacle {

namespace detail {
// The shared record behind an Error. Sentinels live in static storage and are
// never counted; every other record is heap-allocated and reference-counted.
struct ErrorRecord {
  std::string_view text;
  mutable std::atomic<long> refs;
  int code;  // the errno of a failed system call, 0 for any other error
  bool immortal;
};
}  // namespace detail

// An error value: a cheap handle to an immutable record carrying a message.
// A default-constructed Error means success. Copies share the record, and ==
// compares identity, never text, so that sentinels can be recognised.
class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  // Wraps a record that lives forever (a sentinel made at start-up).
  constexpr explicit Error(const detail::ErrorRecord* immortal) : rec_(immortal) {}

  // A new error with its own identity. `code` is the errno of the system call
  // whose failure it reports, if any: callers that must tell one failure from
  // another test the code, never the text.
  static Error New(std::string_view message, int code = 0);

  Error(const Error& other) noexcept : rec_(other.rec_) { Retain(); }
  Error(Error&& other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  constexpr ~Error() {
    if (rec_ != nullptr && !rec_->immortal) Release();
  }

  // True when this is an error, false for success.
  explicit operator bool() const { return rec_ != nullptr; }
  bool ok() const { return rec_ == nullptr; }

  // The message text; empty for success.
  std::string_view message() const { return rec_ ? rec_->text : std::string_view(); }
  // The errno of the failed system call; 0 for success and for errors that
  // no system call reported.
  int code() const { return rec_ ? rec_->code : 0; }

  friend bool operator==(const Error& a, const Error& b) { return a.rec_ == b.rec_; }

 private:
  void Retain() const {
    if (rec_ != nullptr && !rec_->immortal) rec_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() const;

  const detail::ErrorRecord* rec_ = nullptr;
};

// Holds a sentinel Error that is constant-initialised and never destroyed, so
// it stays valid for static initialisers and for detached threads at exit.
struct Sentinel {
  constexpr explicit Sentinel(std::string_view text, int code = 0) : record{text, {0}, code, true}, error(&record) {}
  detail::ErrorRecord record;
  Error error;
};

template <class T>
union NoDestroy {
  template <class... A>
  constexpr explicit NoDestroy(A&&... a) : value(static_cast<A&&>(a)...) {}
  constexpr ~NoDestroy() {}
  T value;
};

// Defines a sentinel error `name` with the fixed text `text` (and optionally
// an errno) in a .cpp file:
//   TREACLE_DEFINE_SENTINEL(ErrEOF, "EOF");
// and declare it in the header with `extern const Error& name;`.
#define TREACLE_DEFINE_SENTINEL(name, ...)                                             \
  namespace {                                                                          \
  constinit ::treacle::NoDestroy<::treacle::Sentinel> name##_storage_{__VA_ARGS__};    \
  }                                                                                    \
  constinit const ::treacle::Error& name = name##_storage_.value.error

// "cannot allocate memory", with the code ENOMEM: what a failed allocation
// becomes where it is turned into an error value. Made without allocating.
extern const Error& ErrNoMemory;

// "unknown exception": what an exception that carries no text becomes.
extern const Error& ErrUnknownException;

// The exception being handled as an error value, for code that must report
// whatever a callback threw: a failed allocation is ErrNoMemory, a
// std::exception an error with its text, anything else ErrUnknownException.
// Call it only in a catch block, and only after letting a thread's forced
// unwind go on (IsForcedUnwind, in platform/thread.h): it must never be
// caught for good.
Error CaughtError() noexcept;

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace treacle
