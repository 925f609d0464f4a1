// A bounded repeat for sends that must reach the group (the result photo, the result
// picture upload, ...). Telegram's flood control answers 429 with
// parameters.retry_after; that wait is honoured, any other failure backs off, and after
// `attempts` tries the send is given up with one operator log line, so no thread can
// spin on a request forever.
//
// Thread-safe: holds no state; the waiting happens on the caller's thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/operator_log.h"
#include "base/settings.h"

namespace tablebot::telegram {

struct RetryPolicy {
  int attempts = 50;            // tries in all, at least 1
  int pause_ms = 100;           // first pause after a failure; doubles after each failure
  int max_pause_ms = 5000;      // cap of the doubling pause
  int max_retry_after_s = 300;  // cap of a 429's retry_after
};

// The policy of the behaviour settings (send_attempts, retry_pause_ms).
RetryPolicy RetryPolicyFrom(const base::BehaviourSettings& behaviour);

// Calls `send` until its response passes ResponseOk or the attempts are used up.
// Returns true when a response was ok. `what` names the send in the log line.
bool SendUntilOk(const std::function<std::string()>& send, const RetryPolicy& policy,
                 base::OperatorLog& log, std::string_view what);

// As above; a stop request ends any pause at once and gives up (no further attempt).
bool SendUntilOk(std::stop_token stop, const std::function<std::string()>& send,
                 const RetryPolicy& policy, base::OperatorLog& log, std::string_view what);

}  // namespace tablebot::telegram
