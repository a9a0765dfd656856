#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Concurrency/Executor.hpp"
#include "Velloran/QtMainExecutor.hpp"

namespace velloran::apptest {

// Runs every test with Qt's event loop as the main executor, as the app has it. The Qt application
// object must exist already.
inline int runTestsOnQtMainLoop(int& argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto executor = QtMainExecutor::make();
  setMainExecutor(executor);
  const int status = RUN_ALL_TESTS();
  setMainExecutor(nullptr);
  executor->close();
  return status;
}

}  // namespace velloran::apptest
