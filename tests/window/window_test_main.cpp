// main for the window tests: widgets need a QApplication; the offscreen platform lets
// them run without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // run directly as well as under CTest
  QApplication app(argc, argv);
  // Tests close windows without an event loop of their own to end.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
