#include "base/operator_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
  log.Flush();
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
  log.Flush();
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

// Lines from many threads reach the sink whole, in the order the log kept them, none lost;
// the line appended last before the log goes (the reason a program ends) is written last.
TEST(OperatorLog, LinesFromManyThreadsReachTheSinkInOrderAndTheLastLast) {
  auto log = std::make_unique<OperatorLog>();
  std::vector<std::string> seen;  // written by the log's writer thread only
  log->AddSink([&](const std::string& line) { seen.push_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log->AppendLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  log->AppendLog(LogLevel::kError, "start: feed failed");
  const std::vector<std::string> kept = log->StampedLines();
  const std::vector<std::string> texts = log->Lines();
  log.reset();  // no Flush: the destructor writes what is queued
  ASSERT_EQ(texts.size(), 1601u);
  for (size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i].rfind("thread ", 0), 0u);
  EXPECT_EQ(seen, kept);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(WithoutStamp(seen.back()), "start: feed failed");
}

// A sink that blocks (a stuck journal) holds up neither the threads that log nor readers
// of the kept lines; once the queue is full a caller waits for room instead of dropping
// lines, and every line arrives when the sink moves again.
TEST(OperatorLog, AStuckSinkStallsNoCallerAndLosesNoLine) {
  OperatorLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_too_long{false};
  std::vector<std::string> seen;
  log.AddSink([&](const std::string& line) {
    // Bounded, so that a log that runs sinks on the caller's thread fails instead of hanging.
    if (seen.empty() && released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      waited_too_long = true;
    }
    seen.push_back(WithoutStamp(line));
  });
  log.AppendLog("first");  // taken by the writer, whose sink now blocks
  // The caller goes on while the sink is stuck: logging, reading the kept lines.
  log.AppendLog("second");
  EXPECT_TRUE(log.Contains("second"));

  constexpr size_t kMore = OperatorLog::kMaxQueued + 50;
  std::thread flood([&log] {
    for (size_t i = 0; i < kMore; ++i) log.AppendLog("flood " + std::to_string(i));
  });
  // A line is kept before its caller waits for room: wait until the flood reached the end
  // of the queue (or, with no bound, all of it), then let the sink go.
  const size_t full = std::min<size_t>(2 + kMore, 2 + OperatorLog::kMaxQueued);
  while (log.Lines().size() < full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.set_value();
  flood.join();
  log.Flush();
  EXPECT_FALSE(waited_too_long.load());
  ASSERT_EQ(seen.size(), 2 + kMore);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], "second");
  EXPECT_EQ(seen.back(), "flood " + std::to_string(kMore - 1));
}

}  // namespace
}  // namespace tablebot::base
