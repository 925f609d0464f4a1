// The operator log: every part of the system reports through AppendLog.
//
// Thread-safe: AppendLog may be called from any thread; each call's line reaches
// every sink whole and in one piece. Sinks run on the caller's thread and must not
// block for long (the window's sink only queues the line for its own thread).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::base {

class OperatorLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Appends one line. Registered secrets are masked before any sink sees the text.
  void AppendLog(std::string_view text);

  // Sinks are added at start-up, before other threads log.
  void AddSink(Sink sink);

  // A value that must never reach a log (token, password, webhook secret).
  // Values shorter than 4 bytes are ignored: masking them would garble ordinary text.
  void AddSecret(std::string secret);

  // Lines kept for tests and the window's back-fill; bounded to the last kMaxKept.
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;

  static constexpr size_t kMaxKept = 20000;

 private:
  mutable std::mutex mutex_;
  std::vector<Sink> sinks_;
  std::vector<std::string> secrets_;
  std::vector<std::string> kept_;
};

}  // namespace tablebot::base
