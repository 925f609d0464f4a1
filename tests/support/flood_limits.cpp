#include "tests/support/flood_limits.h"

#include <algorithm>
#include <cmath>

namespace tablebot::testing {
namespace {

// Whole seconds until `frees` (at least 1), as Telegram rounds its retry_after.
int SecondsUntil(FloodLimits::TimePoint frees, FloodLimits::TimePoint now) {
  const double seconds = std::chrono::duration<double>(frees - now).count();
  return std::max(1, static_cast<int>(std::ceil(seconds)));
}

}  // namespace

int FloodLimits::Admit(const std::string& chat, TimePoint now) {
  constexpr std::chrono::seconds kMinute{60};
  constexpr std::chrono::seconds kSecond{1};
  std::lock_guard lock(mutex_);
  std::deque<TimePoint>& sent = chats_[chat];
  while (!sent.empty() && sent.front() + kMinute <= now) sent.pop_front();
  while (!overall_.empty() && overall_.front() + kSecond <= now) overall_.pop_front();
  int retry_after = 0;
  if (options_.chat_per_minute > 0 && static_cast<int>(sent.size()) >= options_.chat_per_minute) {
    retry_after = SecondsUntil(sent[sent.size() - options_.chat_per_minute] + kMinute, now);
  }
  if (options_.overall_per_second > 0 &&
      static_cast<int>(overall_.size()) >= options_.overall_per_second) {
    retry_after = std::max(
        retry_after,
        SecondsUntil(overall_[overall_.size() - options_.overall_per_second] + kSecond, now));
  }
  if (retry_after > 0) return retry_after;
  sent.push_back(now);
  overall_.push_back(now);
  return 0;
}

}  // namespace tablebot::testing
