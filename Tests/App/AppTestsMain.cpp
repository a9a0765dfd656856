#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "Concurrency/Executor.hpp"
#include "Tests/App/AppTestSupport.hpp"
#include "Velloran/QtMainExecutor.hpp"

// One QApplication on the offscreen platform, whose event loop is the main executor, and user
// folders of the run's own.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("QT_STYLE_OVERRIDE");
  const velloran::apptest::RunFolders folders;
  QApplication application(argc, argv);
  const auto executor = velloran::QtMainExecutor::make();
  velloran::setMainExecutor(executor);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  velloran::setMainExecutor(nullptr);
  executor->close();
  return status;
}
