#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace treacle {

// A thread-safe queue with room for a fixed number of values. Its slots are
// made once, with the queue, so posting and taking never allocate: a relay
// thread can still report its outcome when memory has run out.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : slots_(capacity) {
    assert(capacity > 0 && "a queue without room would make every Post wait forever");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Posts v, waiting for room.
  void Post(T v) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return size_ < slots_.size(); });
    pushLocked(std::move(v));
  }

  // Posts v unless the queue is full; then v is dropped and false returned.
  bool TryPost(T v) {
    std::lock_guard lock(mu_);
    if (size_ >= slots_.size()) return false;
    pushLocked(std::move(v));
    return true;
  }

  // Takes the oldest value, waiting for one.
  T Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return size_ > 0; });
    return popLocked();
  }

  // Takes the oldest value if there is one.
  bool TryTake(T& out) {
    std::lock_guard lock(mu_);
    if (size_ == 0) return false;
    out = popLocked();
    return true;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  void pushLocked(T v) {
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
    ++size_;
    ready_.notify_one();
  }

  T popLocked() {
    std::optional<T>& slot = slots_[head_];
    assert(slot.has_value() && "the oldest slot of a non-empty queue holds a value");
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    room_.notify_one();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable ready_;        // signalled when a value arrives
  std::condition_variable room_;         // signalled when a value leaves
  std::vector<std::optional<T>> slots_;  // a ring of fixed size; guarded by mu_
  size_t head_ = 0;                      // the oldest value's slot; guarded by mu_
  size_t size_ = 0;                      // values held; guarded by mu_
};

}  // namespace treacle
