#include "base/operator_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace tablebot::base {
namespace {

// ISO 8601 local time with milliseconds and the zone offset, then the level.
const std::regex kStamped(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (INFO|WARN|ERROR) (.*)$)");

TEST(OperatorLog, MasksSecretsBeforeAnySink) {
  OperatorLog log;
  std::vector<std::string> seen;
  log.AddSink([&](const std::string& line) { seen.push_back(line); });
  log.AddSecret("123456:ABCDEF-secret");
  log.AppendLog("GET /bot123456:ABCDEF-secret/sendMessage");
  ASSERT_EQ(seen.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(seen[0], m, kStamped)) << seen[0];
  EXPECT_EQ(m[2], "GET /bot***/sendMessage");
  EXPECT_FALSE(log.Contains("ABCDEF"));
  EXPECT_EQ(log.StampedLines(), seen);
}

TEST(OperatorLog, EachLineCarriesTimeZoneAndLevel) {
  OperatorLog log;
  std::vector<std::string> seen;
  log.AddSink([&](const std::string& line) { seen.push_back(line); });
  log.AppendLog("plain");
  log.AppendLog(LogLevel::kWarn, "refused");
  log.AppendLog(LogLevel::kError, "lost");
  ASSERT_EQ(seen.size(), 3u);
  const char* levels[] = {"INFO", "WARN", "ERROR"};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(seen[i], m, kStamped)) << seen[i];
    EXPECT_EQ(m[1], levels[i]);
  }
  // Tests and the back-fill of old lines match on the text alone.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"plain", "refused", "lost"}));
}

TEST(OperatorLog, IsoTimeWritesTheZoneOffset) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  const auto instant = std::chrono::system_clock::from_time_t(1772367304);  // 2026-03-01 12:15:04Z
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {{"UTC0", "2026-03-01T12:15:04.000+00:00"},
               {"CST-8", "2026-03-01T20:15:04.000+08:00"},
               {"NST3:30", "2026-03-01T08:45:04.000-03:30"}};
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(IsoLocalTime(instant), c.expected) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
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
