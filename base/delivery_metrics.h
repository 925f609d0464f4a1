// What the members would notice: how the Bot API answers, whether the group's messages
// get through, what the webhook receives, and how long a bet takes to be booked and
// confirmed. The counters for /metrics, and the facts /healthz judges the Telegram side by.
//
// Thread-safe and lock-free: every record is a relaxed atomic store or addition, so the
// transport, the outbound queue, the webhook workers and the bet handlers record without
// waiting. Moments are steady-clock milliseconds (SteadyMillis), 0 meaning "never".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/latency_histogram.h"

namespace tablebot::base {

// Milliseconds of the steady clock: the time base of every moment recorded here.
int64_t SteadyMillis();

// How one Bot API request ended. The error kinds are the `kind` label values.
enum class BotApiAnswer {
  kOk,               // "ok": true
  kNetwork,          // no answer: connect, TLS, time-out, broken transfer
  kTooManyRequests,  // 429, flood control
  kUnauthorized,     // 401: the token is not (or no longer) valid
  kRefused,          // any other 4xx: this request was refused
  kServerError,      // 5xx, or an answer that is no Bot API answer at all
};
inline constexpr size_t kBotApiAnswerCount = 6;
const char* BotApiErrorName(BotApiAnswer answer);

// What became of one request to the webhook server. The names are the `outcome` labels.
enum class WebhookOutcome {
  kBet,                 // a bet inside the window, handed to the betting
  kBetNotTaken,         // a bet-like text outside the betting window
  kChatIgnored,         // a group message that is no bet
  kOtherChat,           // an update from another chat, or none with a message
  kButton,              // an inline keyboard press
  kForged,              // a POST without the right secret token
  kMalformed,           // a body that is no Telegram update, or arrived incomplete
  kVideoSignal,         // GET /videoisok, accepted
  kVideoSignalRefused,  // GET /videoisok from someone not allowed to give it
  kOtherGet,            // any other GET (the certificate bundle, a probe)
  kNotServing,          // an authentic post while this instance does not hold the lease
  kRedelivered,         // a post answered already, delivered again: answered, nothing done
  kWrongPath,           // a POST to another path than webhook.path: 404, nothing done
};
inline constexpr size_t kWebhookOutcomeCount = 13;
const char* WebhookOutcomeName(WebhookOutcome outcome);

// The moments /healthz judges the Telegram side by.
struct TelegramFacts {
  int64_t started_ms = 0;       // when counting began
  int64_t last_ok_ms = 0;       // the last Bot API answer with "ok": true
  int64_t last_failure_ms = 0;  // the last request that got no such answer
  BotApiAnswer last_failure = BotApiAnswer::kOk;
  int64_t last_unauthorized_ms = 0;  // the last 401
  int64_t last_delivered_ms = 0;     // the last group message that got through
  int64_t last_given_up_ms = 0;      // the last group message given up
  int64_t given_up_since_delivered = 0;
};

class DeliveryMetrics {
 public:
  DeliveryMetrics();

  // One Bot API request's end, from the transport (every request of every form).
  void BotApiAnswered(BotApiAnswer answer);
  // Group messages that reached the group (a merged message counts each it carried).
  void MessagesDelivered(int64_t count);
  // One group message the outbound queue gave up.
  void MessageGivenUp();
  void WebhookRequest(WebhookOutcome outcome);
  // From the moment the intake took the bet to its booking's commit, and to the
  // confirmation's delivery.
  void BetBookedAfter(std::chrono::steady_clock::duration elapsed) {
    bet_to_booking_.Observe(elapsed);
  }
  void BetConfirmedAfter(std::chrono::steady_clock::duration elapsed) {
    bet_to_confirmation_.Observe(elapsed);
  }

  TelegramFacts Facts() const;
  int64_t bot_api_answers(BotApiAnswer answer) const {
    return answers_[static_cast<size_t>(answer)].load();
  }
  int64_t messages_given_up() const { return given_up_.load(); }
  int64_t webhook_requests(WebhookOutcome outcome) const {
    return webhook_[static_cast<size_t>(outcome)].load();
  }
  int64_t bets_timed_to_booking() const { return bet_to_booking_.count(); }
  int64_t bets_timed_to_confirmation() const { return bet_to_confirmation_.count(); }

  // Every family of this block, in the Prometheus text format.
  void Render(std::string& out) const;

 private:
  const int64_t started_ms_;
  std::array<std::atomic<int64_t>, kBotApiAnswerCount> answers_{};
  std::atomic<int64_t> last_ok_ms_{0};
  std::atomic<int64_t> last_failure_ms_{0};
  std::atomic<BotApiAnswer> last_failure_{BotApiAnswer::kOk};
  std::atomic<int64_t> last_unauthorized_ms_{0};
  std::atomic<int64_t> delivered_{0};
  std::atomic<int64_t> given_up_{0};
  std::atomic<int64_t> last_delivered_ms_{0};
  std::atomic<int64_t> last_given_up_ms_{0};
  std::atomic<int64_t> given_up_since_delivered_{0};
  std::array<std::atomic<int64_t>, kWebhookOutcomeCount> webhook_{};
  LatencyHistogram bet_to_booking_;
  LatencyHistogram bet_to_confirmation_;
};

}  // namespace tablebot::base
