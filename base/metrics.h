// The bot's counters for the metrics endpoint: what was booked, refused, paid and settled,
// and how the outside parts (Bot API, feed, database) are doing.
//
// Thread-safe and lock-free: every counter is an atomic that any thread bumps without
// waiting, so counting never slows the money path. Owned by the host and handed to the
// parts that count; a part given none counts nothing.
//
// Parts that are wired up later call the same methods: the outbound send queue sets its
// depth and counts the 429 answers it receives; the feed's reconnect loop counts each new
// attempt and reports kReconnecting while it waits out its back-off.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/delivery_metrics.h"
#include "base/runtime_state.h"

namespace tablebot::base {

// Why a bet message was not booked. The names are the `reason` label values.
enum class BetRefusal {
  kMinStake,       // an amount below the minimum stake
  kSideMaximum,    // one item above its side's maximum
  kBothMainSides,  // banker and player in one game
  kUnknownSide,    // an item whose token is no bet
  kSideLimit,      // the single-side limit or the exposure between two sides
  kBalance,        // the balance does not cover the stakes
  kMemberLimit,    // the single-member limit of the game
  kGameClosed,     // the game closed before the bet was booked
  kInvalidAmount,  // a reply bet with no usable amount
  kUnavailable,    // the database did not answer; nothing was debited
};
inline constexpr size_t kBetRefusalCount = 10;
const char* RefusalName(BetRefusal reason);

// The feed connection as the health check sees it.
enum class FeedState { kDown, kConnected, kReconnecting };

class Metrics {
 public:
  void BetBooked(int64_t stakes) {
    bets_booked_.fetch_add(1, std::memory_order_relaxed);
    stakes_booked_.fetch_add(stakes, std::memory_order_relaxed);
  }
  void BetRefused(BetRefusal reason) {
    refused_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  // One winning bet credited `credited` (stake and winnings).
  void BetPaid(int64_t credited) {
    bets_paid_.fetch_add(1, std::memory_order_relaxed);
    payouts_.fetch_add(credited, std::memory_order_relaxed);
  }
  // One stake of a cancelled game given back.
  void StakeRefunded(int64_t amount) { refunds_.fetch_add(amount, std::memory_order_relaxed); }
  void GameSettled() { games_settled_.fetch_add(1, std::memory_order_relaxed); }

  void SetOutboundQueueDepth(int64_t depth) {
    queue_depth_.store(depth, std::memory_order_relaxed);
  }
  void TooManyRequests() { too_many_requests_.fetch_add(1, std::memory_order_relaxed); }
  void FeedReconnect() { feed_reconnects_.fetch_add(1, std::memory_order_relaxed); }
  void DatabaseError() { database_errors_.fetch_add(1, std::memory_order_relaxed); }
  // A message in an admin chat that is not a staff member's word (not staff, forwarded,
  // edited, a bot): dropped without an answer.
  void StaffMessageDropped() { staff_dropped_.fetch_add(1, std::memory_order_relaxed); }
  int64_t staff_messages_dropped() const { return staff_dropped_.load(); }

  void SetFeedState(FeedState state) {
    // Remembers when the feed stopped being connected, so health can tell a short
    // reconnect from a long outage.
    if (state == FeedState::kConnected) {
      feed_down_since_ms_.store(0);
      feed_ever_connected_.store(true);
    } else {
      int64_t never = 0;
      feed_down_since_ms_.compare_exchange_strong(never, SteadyMillis());
    }
    feed_state_.store(state);
  }
  // The periodic audit's outcome (one run an hour or so; a lock keeps the three together).
  void AuditRan(bool holds, int64_t disagreements, int64_t unix_seconds) {
    std::lock_guard lock(audit_mutex_);
    audit_ = AuditOutcome{holds, disagreements, unix_seconds};
  }
  // Games whose result is recorded (or that were cancelled) and whose payments the last
  // settlement pass could not complete.
  void SetSettlementsPending(int64_t games) {
    settlements_pending_.store(games, std::memory_order_relaxed);
  }

  // The table's answer to the last Login: true while it refused the token.
  void SetFeedLoginRefused(bool refused) { feed_login_refused_.store(refused); }

  FeedState feed_state() const { return feed_state_.load(); }
  // SteadyMillis() when the feed last stopped being connected, or when counting began
  // for a feed that never connected; 0 while connected.
  int64_t feed_down_since_ms() const { return feed_down_since_ms_.load(); }
  bool feed_ever_connected() const { return feed_ever_connected_.load(); }
  bool feed_login_refused() const { return feed_login_refused_.load(); }

  // The Bot API, the group's messages, the webhook and the bet latencies.
  DeliveryMetrics& delivery() { return delivery_; }
  const DeliveryMetrics& delivery() const { return delivery_; }

  int64_t bets_booked() const { return bets_booked_.load(); }
  int64_t bets_refused(BetRefusal reason) const {
    return refused_[static_cast<size_t>(reason)].load();
  }
  int64_t stakes_booked() const { return stakes_booked_.load(); }
  int64_t bets_paid() const { return bets_paid_.load(); }
  int64_t payouts() const { return payouts_.load(); }
  int64_t games_settled() const { return games_settled_.load(); }
  int64_t database_errors() const { return database_errors_.load(); }

  // A bet-like group message the betting window did not take (never kInside).
  void BetNotTaken(core::WindowPlace place) {
    not_taken_[static_cast<size_t>(place)].fetch_add(1, std::memory_order_relaxed);
  }
  int64_t bets_not_taken(core::WindowPlace place) const {
    return not_taken_[static_cast<size_t>(place)].load();
  }

  // Every counter in the Prometheus text exposition format (version 0.0.4).
  std::string RenderPrometheus() const;

 private:
  std::atomic<int64_t> bets_booked_{0};
  std::atomic<int64_t> stakes_booked_{0};
  std::array<std::atomic<int64_t>, kBetRefusalCount> refused_{};
  std::atomic<int64_t> bets_paid_{0};
  std::atomic<int64_t> payouts_{0};
  std::atomic<int64_t> refunds_{0};
  std::atomic<int64_t> games_settled_{0};
  std::atomic<int64_t> queue_depth_{0};
  std::atomic<int64_t> too_many_requests_{0};
  std::atomic<int64_t> feed_reconnects_{0};
  std::atomic<int64_t> database_errors_{0};
  std::atomic<int64_t> staff_dropped_{0};
  std::atomic<FeedState> feed_state_{FeedState::kDown};
  // A feed that never connected has been down since the start.
  std::atomic<int64_t> feed_down_since_ms_{SteadyMillis()};
  std::atomic<bool> feed_ever_connected_{false};
  std::atomic<bool> feed_login_refused_{false};
  DeliveryMetrics delivery_;
  std::atomic<int64_t> settlements_pending_{0};
  struct AuditOutcome {
    bool holds = true;
    int64_t disagreements = 0;
    int64_t unix_seconds = 0;  // 0: no audit has run
  };
  mutable std::mutex audit_mutex_;
  AuditOutcome audit_;                               // guarded by audit_mutex_
  std::array<std::atomic<int64_t>, 4> not_taken_{};  // by WindowPlace
};

}  // namespace tablebot::base
