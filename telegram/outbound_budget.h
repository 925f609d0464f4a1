// Telegram's flood limits as the outbound queue keeps them: at most `chat_per_minute`
// messages into the group in any 60 s, at most `chat_burst` back to back (a bucket that
// refills at the per-minute pace), at most `overall_per_second` in any second, and nothing
// while a 429's retry_after lasts. Time is handed in, so the rules run without a clock.
//
// Not thread-safe: the queue holds it under its own lock.
#pragma once

#include <chrono>
#include <deque>

#include "base/settings.h"

namespace tablebot::telegram {

class OutboundBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit OutboundBudget(const base::OutboundSettings& settings);

  // The earliest moment at or after `now` at which one more message may go.
  TimePoint NextSlot(TimePoint now) const;
  // One message went at `now`.
  void Spend(TimePoint now);
  // A 429: nothing goes before `until`; then one message, and the burst refills from there.
  void PauseUntil(TimePoint until);
  // How many messages could go from `now` to `now + horizon`, if sent as early as allowed.
  int SlotsWithin(TimePoint now, std::chrono::milliseconds horizon) const;

 private:
  double TokensAt(TimePoint t) const;

  int per_minute_;
  int burst_;
  int per_second_;
  std::chrono::nanoseconds refill_;     // one token of the burst bucket
  std::deque<TimePoint> chat_sent_;     // within the last minute
  std::deque<TimePoint> overall_sent_;  // within the last second
  double tokens_;
  TimePoint tokens_at_{};
  TimePoint paused_until_{};
};

}  // namespace tablebot::telegram
