#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"

namespace velloran::testing {

// Reads streams as a window would, each on a task of the test's run loop, keeping every value that
// was still the newest when the reader got to it.
class StreamFollower {
 public:
  explicit StreamFollower(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;
  ~StreamFollower() { stop(); }

  template <class T>
  std::shared_ptr<std::vector<T>> follow(AsyncStream<T> stream) {
    auto values = std::make_shared<std::vector<T>>();
    readers_.push_back(spawn(loop_, collect(std::move(stream), values)));
    loop_->drain();
    return values;
  }

  // Cancels the readers and waits, at most ten seconds, for them to end.
  void stop() {
    for (auto& reader : readers_) reader.cancel();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    loop_->runUntil([&] {
      if (std::chrono::steady_clock::now() > deadline) return true;
      for (auto& reader : readers_) {
        if (!reader.isDone()) return false;
      }
      return true;
    });
    readers_.clear();
  }

 private:
  template <class T>
  static Task<void> collect(AsyncStream<T> stream, std::shared_ptr<std::vector<T>> into) {
    while (auto value = co_await stream.next()) {
      into->push_back(*value);
    }
  }

  std::shared_ptr<RunLoop> loop_;
  std::vector<TaskHandle<void>> readers_;
};

}  // namespace velloran::testing
