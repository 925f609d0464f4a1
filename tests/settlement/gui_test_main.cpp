// Test main for programs that draw text: the font database needs a QGuiApplication
// (CTest runs them with QT_QPA_PLATFORM=offscreen).
#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
