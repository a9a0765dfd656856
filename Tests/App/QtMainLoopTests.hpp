#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <memory>

#include "Concurrency/Executor.hpp"
#include "Velloran/QtMainExecutor.hpp"

namespace velloran::apptest {

// How long a test waits for the main loop to get somewhere before it fails.
constexpr int kPatienceMilliseconds = 60'000;

// Serves the main loop until `condition` holds; false when it still doesn't after the patience.
template <class Condition>
bool serveUntil(Condition condition) {
  return QTest::qWaitFor(condition, kPatienceMilliseconds);
}

// Lets the main executor run what is queued now, and what that queues in turn.
inline void serveQueuedJobs() {
  for (int round = 0; round < 10; ++round) QCoreApplication::processEvents();
}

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
