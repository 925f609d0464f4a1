// main for the simulator tests: the table's WebSocket server and the test clients need a
// Qt application object (and its event loop) in the process.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
