#include "base/operator_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tablebot::base {
namespace {

TEST(OperatorLog, MasksSecretsBeforeAnySink) {
  OperatorLog log;
  std::vector<std::string> seen;
  log.AddSink([&](const std::string& line) { seen.push_back(line); });
  log.AddSecret("123456:ABCDEF-secret");
  log.AppendLog("GET /bot123456:ABCDEF-secret/sendMessage");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "GET /bot***/sendMessage");
  EXPECT_FALSE(log.Contains("ABCDEF"));
}

TEST(OperatorLog, LinesFromManyThreadsArriveWhole) {
  OperatorLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.AppendLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log.Lines();
  EXPECT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("thread ", 0), 0u);
}

}  // namespace
}  // namespace tablebot::base
