// The operator log: every part of the system reports through AppendLog.
//
// Each line reaches the sinks as "<time> <LEVEL> <text>": the local time in ISO 8601 with
// milliseconds and the zone offset (2026-03-01T20:15:04.123+08:00), then INFO, WARN or
// ERROR. A line is WARN when something was refused or left undone that the bot recovers
// from by itself or by an operator command, ERROR when a part the bot needs (database,
// feed, webhook server, Bot API) failed.
//
// Threads: AppendLog may be called from any thread, also while the caller holds a lock of
// its own (the outbound queue does): the line is stamped, masked and kept under the log's
// lock, which is held for no I/O, then queued for the sinks. One writer thread, started
// with the first sink, hands the queued lines to every sink in the order they were
// appended, each whole, outside the log's lock: a slow sink (a journal that blocks) delays
// only the writer. At most kMaxQueued lines wait; beyond that AppendLog waits for room
// rather than drop a line. Flush() returns once every line appended before it has reached
// the sinks; the destructor flushes and ends the writer, so a line logged just before the
// program ends (the reason it ends) is written, and written last. Sinks run on the writer
// thread: whatever they touch must be safe from there and outlive the log (or its Flush).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

  OperatorLog() = default;
  ~OperatorLog();  // flushes, then ends the writer thread
  OperatorLog(const OperatorLog&) = delete;
  OperatorLog& operator=(const OperatorLog&) = delete;

  // Appends one line (INFO). Registered secrets are masked before any sink sees the text.
  void AppendLog(std::string_view text);
  void AppendLog(LogLevel level, std::string_view text);

  // Adds a sink; it receives, on the writer thread, every stamped line appended from now
  // on. The first sink starts the writer.
  void AddSink(Sink sink);

  // Waits until every line appended before this call has been handed to every sink. At
  // once when called from a sink (the writer itself).
  void Flush();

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
  // Lines waiting for the writer before AppendLog waits for room.
  static constexpr size_t kMaxQueued = 10000;

 private:
  struct Kept {
    std::string stamped;
    size_t text_at = 0;  // where the text starts in `stamped`
  };
  using Sinks = std::vector<Sink>;

  // The writer thread's loop: takes the queued lines in batches and hands them to the
  // sinks with the lock released; returns once stopping and nothing is left.
  void WriteQueued();
  bool OnWriterThread() const { return std::this_thread::get_id() == writer_id_; }

  mutable std::mutex mutex_;
  std::condition_variable queued_cv_;   // a line was queued, or stopping_ was set
  std::condition_variable written_cv_;  // the writer took a batch or finished one
  // Replaced whole by AddSink, so the writer can use its copy without the lock.
  std::shared_ptr<const Sinks> sinks_;  // guarded by mutex_
  std::vector<std::string> secrets_;    // guarded by mutex_
  std::deque<Kept> kept_;               // guarded by mutex_
  std::deque<std::string> queued_;      // guarded by mutex_; lines not yet taken by the writer
  uint64_t appended_ = 0;               // guarded by mutex_; lines ever queued
  uint64_t written_ = 0;                // guarded by mutex_; lines handed to every sink
  bool stopping_ = false;               // guarded by mutex_
  std::thread writer_;                  // started by the first AddSink, joined by ~OperatorLog
  std::thread::id writer_id_;           // set before the writer runs, then fixed
};

}  // namespace tablebot::base
