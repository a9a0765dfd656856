#pragma once

#include <mutex>
#include <utility>

namespace velloran {

// A lock and the state it guards as one value: the state is reachable only while the lock is held.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Runs `body` with the guarded state while holding the lock, and gives back its result.
  template <class F>
  decltype(auto) withLock(F&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(value_);
  }
  template <class F>
  decltype(auto) withLock(F&& body) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace velloran
