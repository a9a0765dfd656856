#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"

namespace velloran::testing {

// Installs a run loop as the main executor, as the host program does, and runs tasks on it.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { setMainExecutor(loop); }
  void TearDown() override {
    loop->drain();
    setMainExecutor(nullptr);
  }

  template <class T>
  T run(Task<T> task) {
    return blockOn(loop, std::move(task));
  }

  std::shared_ptr<RunLoop> loop = RunLoop::make();
};

// A by-value argument of a coroutine: the copy in the coroutine's frame calls `onGone` when the
// frame is destroyed (a moved-from witness stays quiet).
class FrameWitness {
 public:
  explicit FrameWitness(std::function<void()> onGone) : onGone_(std::move(onGone)) {}
  FrameWitness(FrameWitness&& other) noexcept : onGone_(std::exchange(other.onGone_, nullptr)) {}
  FrameWitness& operator=(FrameWitness&&) = delete;
  ~FrameWitness() {
    if (onGone_) onGone_();
  }

 private:
  std::function<void()> onGone_;
};

}  // namespace velloran::testing
