#include "base/lease_fence.h"

namespace tablebot::base {

namespace {

int64_t Nanos(LeaseFence::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void LeaseFence::Hold(Token token, std::chrono::milliseconds lease, Clock::time_point sent_at) {
  {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  half_lease_ms_ = lease.count() / 2;
  renewed_at_ns_ = Nanos(sent_at);
  held_ = true;
}

void LeaseFence::Renewed(Clock::time_point sent_at) {
  // Renewals may finish out of order only in tests; the later send time wins.
  int64_t seen = renewed_at_ns_.load();
  const int64_t at = Nanos(sent_at);
  while (seen < at && !renewed_at_ns_.compare_exchange_weak(seen, at)) {
  }
}

void LeaseFence::Lose(const std::string& why) {
  lost_ = true;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (handler_ran_) return;
    handler_ran_ = true;
    handler = lost_handler_;
  }
  if (handler) handler(why);
}

void LeaseFence::SetLostHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  lost_handler_ = std::move(handler);
}

bool LeaseFence::Serving(Clock::time_point now) const {
  if (lost_.load()) return false;
  if (!held_.load()) return true;
  return SinceRenewal(now).count() <= half_lease_ms_.load();
}

std::chrono::milliseconds LeaseFence::SinceRenewal(Clock::time_point now) const {
  if (!held_.load()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(Nanos(now) - renewed_at_ns_.load()));
}

std::optional<LeaseFence::Token> LeaseFence::CurrentToken() const {
  if (!held_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return token_;
}

}  // namespace tablebot::base
