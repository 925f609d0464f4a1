#include "base/metrics.h"

#include "base/prometheus_text.h"

namespace tablebot::base {

const char* RefusalName(BetRefusal reason) {
  switch (reason) {
    case BetRefusal::kMinStake:
      return "min_stake";
    case BetRefusal::kSideMaximum:
      return "side_maximum";
    case BetRefusal::kBothMainSides:
      return "both_main_sides";
    case BetRefusal::kUnknownSide:
      return "unknown_side";
    case BetRefusal::kSideLimit:
      return "side_limit";
    case BetRefusal::kBalance:
      return "balance";
    case BetRefusal::kMemberLimit:
      return "member_limit";
    case BetRefusal::kGameClosed:
      return "game_closed";
    case BetRefusal::kInvalidAmount:
      return "invalid_amount";
    case BetRefusal::kUnavailable:
      break;
  }
  return "unavailable";
}

namespace {

using prometheus::Family;
using prometheus::Sample;

void One(std::string& out, const char* name, const char* type, const char* help, int64_t value) {
  Family(out, name, type, help);
  Sample(out, name, value);
}

}  // namespace

std::string Metrics::RenderPrometheus() const {
  std::string out;
  One(out, "tablebot_bets_booked_total", "counter", "Bet messages booked.", bets_booked_.load());
  Family(out, "tablebot_bets_refused_total", "counter", "Bet messages refused, by reason.");
  for (size_t i = 0; i < kBetRefusalCount; ++i) {
    const std::string label =
        std::string("{reason=\"") + RefusalName(static_cast<BetRefusal>(i)) + "\"}";
    Sample(out, "tablebot_bets_refused_total", refused_[i].load(), label);
  }
  One(out, "tablebot_stakes_booked_total", "counter", "Sum of the stakes booked.",
      stakes_booked_.load());
  One(out, "tablebot_bets_paid_total", "counter", "Winning bets credited.", bets_paid_.load());
  One(out, "tablebot_payouts_total", "counter",
      "Sum credited to winning bets (stake and winnings).", payouts_.load());
  One(out, "tablebot_refunds_total", "counter", "Sum of stakes refunded for cancelled games.",
      refunds_.load());
  One(out, "tablebot_games_settled_total", "counter", "Games paid in full.", games_settled_.load());
  One(out, "tablebot_outbound_queue_depth", "gauge", "Bot API requests waiting to be sent.",
      queue_depth_.load());
  One(out, "tablebot_telegram_429_total", "counter", "Bot API answers 429 Too Many Requests.",
      too_many_requests_.load());
  One(out, "tablebot_feed_reconnects_total", "counter", "Reconnect attempts of the table feed.",
      feed_reconnects_.load());
  One(out, "tablebot_feed_connected", "gauge", "1 while the table feed is connected.",
      feed_state_.load() == FeedState::kConnected ? 1 : 0);
  One(out, "tablebot_database_errors_total", "counter",
      "Database connections and statements that failed.", database_errors_.load());
  One(out, "tablebot_admin_chat_dropped_total", "counter",
      "Messages in an admin chat dropped unanswered: not staff, forwarded, edited or a bot.",
      staff_dropped_.load());
  const int64_t down_since = feed_down_since_ms_.load();
  One(out, "tablebot_feed_down_seconds", "gauge",
      "Seconds since the table feed stopped being connected, or since the start when it never "
      "connected (0 while connected).",
      down_since == 0 ? 0 : (SteadyMillis() - down_since) / 1000);
  delivery_.Render(out);
  One(out, "tablebot_settlements_pending", "gauge",
      "Settled or cancelled games whose payments are not complete after the last pass.",
      settlements_pending_.load());
  AuditOutcome audit;
  {
    std::lock_guard lock(audit_mutex_);
    audit = audit_;
  }
  One(out, "tablebot_audit_last_run_timestamp_seconds", "gauge",
      "When the last periodic audit ran (Unix time; 0: none has).", audit.unix_seconds);
  // Before the first audit there is nothing to say, and a 1 would claim it held.
  if (audit.unix_seconds != 0) {
    One(out, "tablebot_audit_holds", "gauge",
        "1 when the last audit found the balances, ledger and games in agreement.",
        audit.holds ? 1 : 0);
    One(out, "tablebot_audit_disagreements", "gauge", "Disagreements the last audit found.",
        audit.disagreements);
  }
  Family(out, "tablebot_bets_not_taken_total", "counter",
         "Bet-like group messages outside the betting window, by reason.");
  for (core::WindowPlace place : {core::WindowPlace::kBeforeOpening, core::WindowPlace::kClosed,
                                  core::WindowPlace::kFeedDown}) {
    Sample(out, "tablebot_bets_not_taken_total", bets_not_taken(place),
           std::string("{reason=\"") + core::WindowPlaceName(place) + "\"}");
  }
  return out;
}

}  // namespace tablebot::base
