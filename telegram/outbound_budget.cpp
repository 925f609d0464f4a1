#include "telegram/outbound_budget.h"

#include <algorithm>

namespace tablebot::telegram {
namespace {

constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kSecond{1};

}  // namespace

OutboundBudget::OutboundBudget(const base::OutboundSettings& settings)
    : per_minute_(std::max(settings.chat_per_minute, 1)),
      burst_(std::max(settings.chat_burst, 1)),
      per_second_(std::max(settings.overall_per_second, 1)),
      refill_(std::chrono::duration_cast<std::chrono::nanoseconds>(kMinute) / per_minute_),
      tokens_(burst_) {}

double OutboundBudget::TokensAt(TimePoint t) const {
  if (t <= tokens_at_) return tokens_;
  const double gained =
      std::chrono::duration<double>(t - tokens_at_) / std::chrono::duration<double>(refill_);
  return std::min<double>(burst_, tokens_ + gained);
}

OutboundBudget::TimePoint OutboundBudget::NextSlot(TimePoint now) const {
  TimePoint at = std::max(now, paused_until_);
  // Each window frees a place when its oldest send in the way leaves it.
  if (static_cast<int>(chat_sent_.size()) >= per_minute_) {
    at = std::max(at, chat_sent_[chat_sent_.size() - per_minute_] + kMinute);
  }
  if (static_cast<int>(overall_sent_.size()) >= per_second_) {
    at = std::max(at, overall_sent_[overall_sent_.size() - per_second_] + kSecond);
  }
  const double tokens = TokensAt(at);
  if (tokens < 1) {
    at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>((1 - tokens) * refill_.count()));
  }
  return at;
}

void OutboundBudget::Spend(TimePoint now) {
  tokens_ = std::max(TokensAt(now) - 1, 0.0);
  tokens_at_ = std::max(now, tokens_at_);
  chat_sent_.push_back(now);
  overall_sent_.push_back(now);
  while (!chat_sent_.empty() && chat_sent_.front() + kMinute <= now) chat_sent_.pop_front();
  while (!overall_sent_.empty() && overall_sent_.front() + kSecond <= now) {
    overall_sent_.pop_front();
  }
}

void OutboundBudget::PauseUntil(TimePoint until) {
  paused_until_ = std::max(paused_until_, until);
  // One message may go when the pause ends; the burst refills from there.
  tokens_ = 1;
  tokens_at_ = paused_until_;
}

int OutboundBudget::SlotsWithin(TimePoint now, std::chrono::milliseconds horizon) const {
  // A copy plays the coming sends; a few dozen steps at most.
  OutboundBudget play = *this;
  const TimePoint end = now + horizon;
  int slots = 0;
  for (TimePoint at = play.NextSlot(now); at <= end && slots < 1000; at = play.NextSlot(at)) {
    play.Spend(at);
    ++slots;
  }
  return slots;
}

}  // namespace tablebot::telegram
