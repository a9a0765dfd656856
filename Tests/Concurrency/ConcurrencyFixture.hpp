#pragma once

#include <gtest/gtest.h>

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

}  // namespace velloran::testing
