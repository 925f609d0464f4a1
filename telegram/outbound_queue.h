// The group's outbound queue: every message into the group goes through it, and one
// sending thread talks to the Bot API, so no feed message, booking or intake thread ever
// waits on the network.
//
// Order: table messages (announcements, videos, the result photo and picture) before
// confirmations before refusals; the same kind in arrival order. Budgets: OutboundBudget
// (per chat, overall, a 429's retry_after). When more confirmations wait than the budget
// carries within `merge_horizon_seconds`, the waiting confirmations of one game go as one
// message that answers the earliest of them; refusals to one member in one game likewise.
// Otherwise each goes alone, in its own request form. Network errors and 5xx answers are
// tried again (backing off) up to `attempts`; any other refusal, the attempts used up, and
// whatever is still queued when shutdown's drain time ends are given up, each with one log
// line naming its kind, member and game.
//
// Threads: Enqueue from any thread. Start runs the sending thread; SendNext is the same
// step for tests that drive time through an OutboundClock of their own (without Start).
// Shutdown (any thread, also run by the destructor) keeps sending for at most
// `drain_seconds`, then cuts an unfinished request through `cancel_in_flight` and joins.
// `bot` and `log` must outlive the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/lease_fence.h"
#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/settings.h"
#include "telegram/outbound_budget.h"
#include "telegram/outbound_message.h"

namespace tablebot::telegram {

class OutboundClock {
 public:
  virtual ~OutboundClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// std::chrono::steady_clock.
OutboundClock& SteadyOutboundClock();

struct OutboundStats {
  int64_t requests = 0;           // requests made, including failed ones
  int64_t sent = 0;               // messages that reached the group (merged count as one)
  int64_t delivered = 0;          // queued messages that reached the group, merged or alone
  int64_t merged = 0;             // merged messages among `sent`
  int64_t too_many_requests = 0;  // 429 answers
  int64_t given_up = 0;           // queued messages given up
};

class OutboundQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `retry_pause_ms` is the first back-off after a failed request (it doubles, to 5 s).
  OutboundQueue(BotApi& bot, const base::OutboundSettings& settings, int retry_pause_ms,
                base::OperatorLog& log, std::function<void()> cancel_in_flight = {},
                OutboundClock& clock = SteadyOutboundClock());
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Queues one message. After Shutdown it is given up at once (logged).
  void Enqueue(OutboundMessage message);

  // Where the queue's depth, Telegram's 429 answers and the messages delivered and given up
  // are counted; null (the default): nowhere. Set it before Start; `metrics` must outlive the
  // queue.
  void SetMetrics(base::Metrics* metrics);

  // The lease this instance serves under: while it is not serving nothing is sent (the
  // messages wait), and once it is lost Shutdown gives up what is queued at once instead
  // of draining. Null (the default): always serving. Set it before Start; `fence` must
  // outlive the queue.
  void SetFence(const base::LeaseFence* fence) { fence_ = fence; }

  // Told what became of each kept answer; null (the default): nobody. Set it before Start;
  // `tracker` must outlive the queue.
  void SetAnswerTracker(AnswerTracker* tracker) { tracker_ = tracker; }

  // Starts the sending thread (once).
  void Start();

  // One step at the clock's now: sends the next message (or merged message) the budget
  // allows. `sent` when a request was made; `next` is when another step can do something
  // (nullopt: nothing queued). A step that only prepared the next message (see
  // OutboundMessage::prepare) makes no request and gives `next` = now. Never call it while
  // the sending thread runs.
  struct StepResult {
    bool sent = false;
    std::optional<TimePoint> next;
  };
  StepResult SendNext();

  // Waits until nothing is queued or in flight, at most `limit`; true when idle.
  bool WaitIdle(std::chrono::milliseconds limit) const;

  // See the top of this file; the drain also ends at `deadline` (the clock's time), when
  // that comes first: shutdown's one limit. Idempotent.
  void Shutdown(TimePoint deadline = TimePoint::max());

  OutboundStats Stats() const;
  size_t Pending() const;
  // True while a message of `kind` for `game` is queued or being sent.
  bool Holds(OutboundKind kind, const std::string& game) const;

 private:
  struct Entry {
    OutboundMessage message;
    uint64_t seq = 0;
    uint32_t part = 0;  // the messages a prepared one became share its seq, in this order
    TimePoint not_before{};
    int failures = 0;    // network errors and 5xx answers
    int pauses = 0;      // 429 answers
    bool alone = false;  // a merged send of it was refused: it goes alone from now on
  };

  // The entries (indices into queue_) to send next, or empty when none may go at `now`.
  // mutex_ held.
  std::vector<size_t> PickBatch(TimePoint now) const;
  // The earliest moment a step may do something. mutex_ held; queue_ not empty.
  TimePoint NextMoment(TimePoint now) const;
  // Queue order within one priority: by seq, then part.
  static bool Earlier(const Entry& a, const Entry& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.part < b.part;
  }
  // Runs the entry's prepare (mutex_ not held; the entry counts as in flight meanwhile)
  // and queues what it became in its place.
  void Prepare(Entry entry);
  // The request for a batch: a message's own form when alone, else the merged form.
  std::string SendBatch(const std::vector<Entry>& batch);
  // Books the answer: delivered, back into the queue, or given up. mutex_ held.
  void Settle(std::vector<Entry> batch, const std::string& answer, TimePoint now);
  // Logs it and tells the tracker (through callbacks_). mutex_ held.
  void GiveUp(const Entry& entry, const std::string& why, bool for_good = false);
  // Runs and clears callbacks_; mutex_ not held.
  void RunCallbacks();
  // The messages not yet delivered or given up, for the metrics. mutex_ held.
  void ReportDepth();
  void Run(std::stop_token stop);

  BotApi& bot_;
  const base::OutboundSettings settings_;
  const int retry_pause_ms_;
  base::OperatorLog& log_;
  std::function<void()> cancel_in_flight_;
  OutboundClock& clock_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable_any changed_;
  std::vector<Entry> queue_;
  OutboundBudget budget_;
  OutboundStats stats_;
  uint64_t next_seq_ = 1;
  bool in_flight_ = false;
  std::vector<std::pair<OutboundKind, std::string>> in_flight_messages_;  // kind, game
  bool stopping_ = false;
  TimePoint drain_until_{};
  std::vector<std::function<void()>> callbacks_;  // on_sent calls, run outside the lock
  base::Metrics* metrics_ = nullptr;
  const base::LeaseFence* fence_ = nullptr;  // set before Start, then only read
  AnswerTracker* tracker_ = nullptr;         // likewise

  std::jthread thread_;  // last: stopped and joined before the members above go away
};

}  // namespace tablebot::telegram
