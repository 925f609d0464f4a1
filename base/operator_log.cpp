#include "base/operator_log.h"

namespace tablebot::base {

namespace {
void MaskAll(std::string& text, const std::string& secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}
}  // namespace

void OperatorLog::AppendLog(std::string_view text) {
  std::string line(text);
  std::lock_guard lock(mutex_);
  for (const auto& secret : secrets_) MaskAll(line, secret);
  if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin(), kept_.begin() + kMaxKept / 2);
  kept_.push_back(line);
  // Sinks run under the lock so that lines from different threads never interleave.
  for (const auto& sink : sinks_) sink(line);
}

void OperatorLog::AddSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void OperatorLog::AddSecret(std::string secret) {
  if (secret.size() < 4) return;
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

std::vector<std::string> OperatorLog::Lines() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool OperatorLog::Contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : kept_) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tablebot::base
