#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace treacle {

// A thread-safe queue with room for a fixed number of values.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Posts v, waiting for room.
  void Post(T v) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    ready_.notify_one();
  }

  // Posts v unless the queue is full; then v is dropped and false returned.
  bool TryPost(T v) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    ready_.notify_one();
    return true;
  }

  // Takes the oldest value, waiting for one.
  T Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return v;
  }

  // Takes the oldest value if there is one.
  bool TryTake(T& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return true;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // signalled when a value arrives
  std::condition_variable room_;   // signalled when a value leaves
  std::deque<T> items_;            // guarded by mu_
};

}  // namespace treacle
