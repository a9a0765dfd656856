#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace velloran {

// A value that tests put in place of a platform source for as long as a scope lasts: while one
// exists, current() gives its value, and the code that would read the system reads that instead.
// Scopes nest (the newest one counts) and end in the reverse order of their making. `Tag` tells
// apart overrides of the same value type. Any thread.
template <class Value, class Tag = Value>
class ScopedOverride {
 public:
  explicit ScopedOverride(Value value) : value_(std::move(value)) {
    const std::lock_guard lock(mutex());
    previous_ = newest();
    newest() = this;
  }
  ~ScopedOverride() {
    const std::lock_guard lock(mutex());
    newest() = previous_;
  }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // The newest scope's value; none outside every scope.
  static std::optional<Value> current() {
    const std::lock_guard lock(mutex());
    if (newest() == nullptr) return std::nullopt;
    return newest()->value_;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  // Guarded by mutex().
  static const ScopedOverride*& newest() {
    static const ScopedOverride* scope = nullptr;
    return scope;
  }

  Value value_;
  const ScopedOverride* previous_ = nullptr;
};

}  // namespace velloran
