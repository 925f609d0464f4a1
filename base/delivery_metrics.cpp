#include "base/delivery_metrics.h"

#include "base/prometheus_text.h"

namespace tablebot::base {

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* BotApiErrorName(BotApiAnswer answer) {
  switch (answer) {
    case BotApiAnswer::kOk:
      return "none";
    case BotApiAnswer::kNetwork:
      return "network";
    case BotApiAnswer::kTooManyRequests:
      return "too_many_requests";
    case BotApiAnswer::kUnauthorized:
      return "unauthorized";
    case BotApiAnswer::kRefused:
      return "refused";
    case BotApiAnswer::kServerError:
      break;
  }
  return "server_error";
}

const char* WebhookOutcomeName(WebhookOutcome outcome) {
  switch (outcome) {
    case WebhookOutcome::kBet:
      return "bet";
    case WebhookOutcome::kBetNotTaken:
      return "bet_not_taken";
    case WebhookOutcome::kChatIgnored:
      return "chat_ignored";
    case WebhookOutcome::kOtherChat:
      return "other_chat";
    case WebhookOutcome::kButton:
      return "button";
    case WebhookOutcome::kForged:
      return "forged";
    case WebhookOutcome::kMalformed:
      return "malformed";
    case WebhookOutcome::kVideoSignal:
      return "video_signal";
    case WebhookOutcome::kVideoSignalRefused:
      return "video_signal_refused";
    case WebhookOutcome::kNotServing:
      return "not_serving";
    case WebhookOutcome::kRedelivered:
      return "redelivered";
    case WebhookOutcome::kWrongPath:
      return "wrong_path";
    case WebhookOutcome::kOtherGet:
      break;
  }
  return "other_get";
}

DeliveryMetrics::DeliveryMetrics() : started_ms_(SteadyMillis()) {}

void DeliveryMetrics::BotApiAnswered(BotApiAnswer answer) {
  answers_[static_cast<size_t>(answer)].fetch_add(1, std::memory_order_relaxed);
  const int64_t now = SteadyMillis();
  if (answer == BotApiAnswer::kOk) {
    last_ok_ms_.store(now, std::memory_order_relaxed);
    return;
  }
  last_failure_.store(answer, std::memory_order_relaxed);
  last_failure_ms_.store(now, std::memory_order_relaxed);
  if (answer == BotApiAnswer::kUnauthorized) {
    last_unauthorized_ms_.store(now, std::memory_order_relaxed);
  }
}

void DeliveryMetrics::MessagesDelivered(int64_t count) {
  delivered_.fetch_add(count, std::memory_order_relaxed);
  last_delivered_ms_.store(SteadyMillis(), std::memory_order_relaxed);
  given_up_since_delivered_.store(0, std::memory_order_relaxed);
}

void DeliveryMetrics::MessageGivenUp() {
  given_up_.fetch_add(1, std::memory_order_relaxed);
  given_up_since_delivered_.fetch_add(1, std::memory_order_relaxed);
  last_given_up_ms_.store(SteadyMillis(), std::memory_order_relaxed);
}

void DeliveryMetrics::WebhookRequest(WebhookOutcome outcome) {
  webhook_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

TelegramFacts DeliveryMetrics::Facts() const {
  return TelegramFacts{
      .started_ms = started_ms_,
      .last_ok_ms = last_ok_ms_.load(),
      .last_failure_ms = last_failure_ms_.load(),
      .last_failure = last_failure_.load(),
      .last_unauthorized_ms = last_unauthorized_ms_.load(),
      .last_delivered_ms = last_delivered_ms_.load(),
      .last_given_up_ms = last_given_up_ms_.load(),
      .given_up_since_delivered = given_up_since_delivered_.load(),
  };
}

void DeliveryMetrics::Render(std::string& out) const {
  namespace p = prometheus;
  p::Family(out, "tablebot_bot_api_answers_total", "counter",
            "Bot API requests answered with \"ok\": true.");
  p::Sample(out, "tablebot_bot_api_answers_total", bot_api_answers(BotApiAnswer::kOk));
  p::Family(out, "tablebot_bot_api_errors_total", "counter",
            "Bot API requests that failed, by kind (network, too_many_requests, "
            "unauthorized, refused, server_error).");
  for (size_t i = 1; i < kBotApiAnswerCount; ++i) {
    const auto answer = static_cast<BotApiAnswer>(i);
    p::Sample(out, "tablebot_bot_api_errors_total", bot_api_answers(answer),
              "{" + p::Label("kind", BotApiErrorName(answer)) + "}");
  }
  const int64_t last_ok = last_ok_ms_.load();
  p::Family(out, "tablebot_bot_api_last_ok_age_seconds", "gauge",
            "Seconds since the Bot API last answered \"ok\": true (since start when never).");
  p::SampleReal(
      out, "tablebot_bot_api_last_ok_age_seconds",
      static_cast<double>(SteadyMillis() - (last_ok != 0 ? last_ok : started_ms_)) / 1000.0);
  p::Family(out, "tablebot_messages_delivered_total", "counter",
            "Group messages that reached the group (each one a merged message carried).");
  p::Sample(out, "tablebot_messages_delivered_total", delivered_.load());
  p::Family(out, "tablebot_messages_given_up_total", "counter",
            "Group messages given up: refused, attempts used up, or left at shutdown.");
  p::Sample(out, "tablebot_messages_given_up_total", given_up_.load());
  p::Family(out, "tablebot_webhook_requests_total", "counter",
            "Requests to the webhook server, by outcome.");
  for (size_t i = 0; i < kWebhookOutcomeCount; ++i) {
    const auto outcome = static_cast<WebhookOutcome>(i);
    p::Sample(out, "tablebot_webhook_requests_total", webhook_requests(outcome),
              "{" + p::Label("outcome", WebhookOutcomeName(outcome)) + "}");
  }
  bet_to_booking_.Render(out, "tablebot_bet_booking_seconds",
                         "From receiving a bet message to its booking's commit.");
  bet_to_confirmation_.Render(out, "tablebot_bet_confirmation_seconds",
                              "From receiving a bet message to its confirmation's delivery.");
}

}  // namespace tablebot::base
