/*
 * Runs the view tests: the offscreen platform before the QApplication exists, one style and font
 * right after, then Google Test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include <cstdlib>

#include "Tests/MixerViews/ViewsHarness.hpp"

int main(int argc, char** argv) {
  velloran::testsupport::prepareViewsProcess();
  QApplication application(argc, argv);
  velloran::testsupport::prepareViewsApplication();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
