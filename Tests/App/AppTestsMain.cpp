#include <QApplication>

#include <cstdlib>

#include "Tests/App/AppTestSupport.hpp"
#include "Tests/App/QtMainLoopTests.hpp"

// One QApplication on the offscreen platform, whose event loop is the main executor, and user
// folders of the run's own.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("QT_STYLE_OVERRIDE");
  const velloran::apptest::RunFolders folders;
  QApplication application(argc, argv);
  return velloran::apptest::runTestsOnQtMainLoop(argc, argv);
}
