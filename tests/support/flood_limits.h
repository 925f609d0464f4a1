// Telegram's flood control as the stand-ins play it: at most `chat_per_minute` messages
// into one chat in any 60 s and at most `overall_per_second` messages of the bot in any
// second. A message over either limit is refused with the seconds until a place frees up
// (Telegram's retry_after) and does not count.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tablebot::testing {

class FloodLimits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Options {
    int chat_per_minute = 20;
    int overall_per_second = 30;
  };

  explicit FloodLimits(Options options) : options_(options) {}

  // 0 when a message to `chat` may go at `now` (it is counted), else retry_after (>= 1).
  int Admit(const std::string& chat, TimePoint now = std::chrono::steady_clock::now());

 private:
  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::deque<TimePoint>> chats_;
  std::deque<TimePoint> overall_;
};

}  // namespace tablebot::testing
