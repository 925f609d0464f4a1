#include "telegram/send_retry.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "telegram/encoding.h"

namespace tablebot::telegram {
namespace {

// Sleeps `ms` unless a stop is requested first; returns false when stopped.
bool PauseFor(std::stop_token& stop, long long ms) {
  if (ms <= 0) return !stop.stop_requested();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

// A short, single-line excerpt of the last answer for the log line.
std::string Excerpt(const std::string& response) {
  if (response.empty()) return "no answer";
  // DecodeBody drops a UTF-8 sequence cut in half by the excerpt.
  std::string line = DecodeBody(std::string_view(response).substr(0, 200));
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

}  // namespace

RetryPolicy RetryPolicyFrom(const base::BehaviourSettings& behaviour) {
  RetryPolicy policy;
  policy.attempts = behaviour.send_attempts;
  policy.pause_ms = behaviour.retry_pause_ms;
  return policy;
}

bool SendUntilOk(const std::function<std::string()>& send, const RetryPolicy& policy,
                 base::OperatorLog& log, std::string_view what) {
  return SendUntilOk(std::stop_token{}, send, policy, log, what);
}

bool SendUntilOk(std::stop_token stop, const std::function<std::string()>& send,
                 const RetryPolicy& policy, base::OperatorLog& log, std::string_view what) {
  const int attempts = std::max(policy.attempts, 1);
  long long backoff_ms = std::max(policy.pause_ms, 0);
  const long long max_pause_ms = std::max<long long>(policy.max_pause_ms, backoff_ms);
  std::string response;
  int made = 0;
  while (made < attempts) {
    response = send();
    ++made;
    if (ResponseOk(response)) return true;
    if (made == attempts) break;
    long long wait_ms;
    if (int retry_after = RetryAfterSeconds(response); retry_after > 0) {
      wait_ms = 1000LL * std::min(retry_after, std::max(policy.max_retry_after_s, 0));
    } else {
      wait_ms = backoff_ms;
      backoff_ms = std::min(backoff_ms * 2, max_pause_ms);
    }
    if (!PauseFor(stop, wait_ms)) {
      log.AppendLog(base::LogLevel::kWarn, std::string(what) + ": stopped after " +
                                               std::to_string(made) +
                                               " attempts; last answer: " + Excerpt(response));
      return false;
    }
  }
  log.AppendLog(base::LogLevel::kError, std::string(what) + ": not accepted after " +
                                            std::to_string(made) +
                                            " attempts; last answer: " + Excerpt(response));
  return false;
}

}  // namespace tablebot::telegram
