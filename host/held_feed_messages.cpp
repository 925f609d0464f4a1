#include "host/held_feed_messages.h"

#include <string>

#include "base/text_tools.h"

namespace tablebot::host {
namespace {

std::string Describe(const feed::FeedMessage& message) {
  return base::ForLogLine(message.action.empty() ? "message" : message.action, 20) + " for game " +
         base::ForLogLine(message.rId, 64);
}

}  // namespace

void HeldFeedMessages::Deliver(const feed::FeedMessage& message, bool serving,
                               const std::function<void(const feed::FeedMessage&)>& run) {
  if (!serving) {
    Hold(message);
    return;
  }
  for (const feed::FeedMessage& held : TakeAll()) run(held);
  run(message);
}

void HeldFeedMessages::Hold(const feed::FeedMessage& message) {
  std::lock_guard lock(mutex_);
  if (held_.size() >= kMaxHeld) {
    log_.AppendLog(base::LogLevel::kWarn, "feed: " + Describe(held_.front()) +
                                              " dropped: more than " + std::to_string(kMaxHeld) +
                                              " messages held while this instance is not serving");
    held_.pop_front();
  }
  held_.push_back(message);
  log_.AppendLog(base::LogLevel::kWarn,
                 "feed: " + Describe(message) +
                     " held: this instance is not serving (lease not renewed); it runs once "
                     "serving resumes");
}

std::vector<feed::FeedMessage> HeldFeedMessages::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<feed::FeedMessage> taken(held_.begin(), held_.end());
  held_.clear();
  if (!taken.empty()) {
    log_.AppendLog("feed: serving again; running " + std::to_string(taken.size()) +
                   " messages held meanwhile");
  }
  return taken;
}

}  // namespace tablebot::host
