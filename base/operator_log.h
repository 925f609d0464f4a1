// The operator log: every part of the system reports through AppendLog.
//
// Each line reaches the sinks as "<time> <LEVEL> <text>": the local time in ISO 8601 with
// milliseconds and the zone offset (2026-03-01T20:15:04.123+08:00), then INFO, WARN or
// ERROR. A line is WARN when something was refused or left undone that the bot recovers
// from by itself or by an operator command, ERROR when a part the bot needs (database,
// feed, webhook server, Bot API) failed.
//
// Thread-safe: AppendLog may be called from any thread; each call's line reaches
// every sink whole and in one piece. Sinks run on the caller's thread and must not
// block for long (the window's sink only queues the line for its own thread).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::base {

enum class LogLevel { kInfo, kWarn, kError };

// "INFO", "WARN" or "ERROR".
const char* LevelName(LogLevel level);

// "2026-03-01T20:15:04.123+08:00": local time, ISO 8601 with the zone offset.
std::string IsoLocalTime(std::chrono::system_clock::time_point when);

// The text of a stamped line, without its time and level (a line without them unchanged).
std::string WithoutStamp(const std::string& stamped_line);
// The level of a stamped line; INFO for a line without a stamp.
LogLevel LevelOfStamped(const std::string& stamped_line);

class OperatorLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Appends one line (INFO). Registered secrets are masked before any sink sees the text.
  void AppendLog(std::string_view text);
  void AppendLog(LogLevel level, std::string_view text);

  // Sinks are added at start-up, before other threads log. They receive the stamped line.
  void AddSink(Sink sink);

  // A value that must never reach a log (token, password, webhook secret).
  // Values shorter than 4 bytes are ignored: masking them would garble ordinary text.
  void AddSecret(std::string secret);

  // The texts as logged, without time and level (tests match them exactly); bounded to
  // the last kMaxKept.
  std::vector<std::string> Lines() const;
  // The same lines as the sinks received them (the window's back-fill).
  std::vector<std::string> StampedLines() const;
  bool Contains(std::string_view needle) const;

  static constexpr size_t kMaxKept = 20000;

 private:
  struct Kept {
    std::string stamped;
    size_t text_at = 0;  // where the text starts in `stamped`
  };

  mutable std::mutex mutex_;
  std::vector<Sink> sinks_;
  std::vector<std::string> secrets_;
  std::deque<Kept> kept_;
};

}  // namespace tablebot::base
