// The polling intake: one thread asks getUpdates for one update at a time and hands the
// group's messages to the bet handlers (typed bets and reply bets on the announcement).
//
// Offsets: -1 while the last decoded record has no update_id (the first request, or after
// an answer that decoded to nothing), otherwise update_id + 1 of the last record.
//
// Threads: StartPolling() and Stop() from the operator's thread; PollOnce runs on the
// polling thread, a base::PeriodicWorker owned here. The loop long-polls (getUpdates with
// settings.behaviour.poll_timeout_seconds) and pauses poll_pause_ms after a failed
// request, so it never spins. Stop() marks the loop inactive, requests stop and joins; it
// returns once the request in flight has ended (at most the long-poll time-out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/lease_fence.h"
#include "base/message_texts.h"
#include "base/operator_log.h"
#include "base/periodic_worker.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "telegram/bet_sink.h"
#include "telegram/bot_api.h"
#include "telegram/button_sink.h"
#include "telegram/outbound_queue.h"
#include "telegram/staff_sink.h"
#include "telegram/update_record.h"

namespace tablebot::telegram {

inline constexpr const char* kEmptyPollResult = "{\"ok\":true,\"result\":[]}";

class Poller {
 public:
  Poller(const base::Settings& settings, base::RuntimeState& state, const base::MessageTexts& texts,
         base::OperatorLog& log, BotApi& bot, OutboundQueue& outbound, BetSink& bets,
         ButtonSink* buttons = nullptr);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Marks the loop active, then starts the thread. False (and the loop inactive) when the
  // thread cannot be created; false when it already runs.
  bool StartPolling();
  // Ends the loop and joins the thread. Idempotent.
  void Stop();
  bool Running() const;
  // True from StartPolling until Stop (the loop's own flag).
  bool Active() const { return active_.load(); }

  // One pass of the loop body; the thread calls it repeatedly and waits the pause it
  // returns. Exposed so that the offset and routing rules can be driven one request at a
  // time.
  base::PeriodicWorker::Next PollOnce();

  // The last decoded record (the one whose update_id drives the offset).
  UpdateRecord LastRecord() const;

  // While `fence` says this instance does not serve, no getUpdates is sent (it would take
  // the updates from the instance that does). Set before StartPolling; must outlive it.
  void SetFence(const base::LeaseFence* fence) { fence_ = fence; }
  // As WebhookIntake::SetStaffDesk. Set before StartPolling; both must outlive it.
  void SetStaffDesk(StaffGate* gate, StaffSink* desk) {
    staff_gate_ = gate;
    staff_desk_ = desk;
  }

 private:
  // The polling thread's round: nothing while fenced, else one PollOnce.
  base::PeriodicWorker::Next PollUnlessFenced();
  // The pause after a failed request or an empty answer that came at once.
  base::PeriodicWorker::Next Pause() const {
    return base::PeriodicWorker::Next::After(std::chrono::milliseconds(poll_pause_ms_));
  }
  void Dispatch(const UpdateRecord& update);

  base::RuntimeState& state_;
  const base::MessageTexts& texts_;
  base::OperatorLog& log_;
  BotApi& bot_;  // getUpdates only; answers to members go through outbound_
  OutboundQueue& outbound_;
  BetSink& bets_;
  ButtonSink* const buttons_;  // may be null
  const int64_t group_chat_id_;
  const std::string bot_username_;
  const int poll_timeout_seconds_;
  const int poll_pause_ms_;

  mutable std::mutex mutex_;  // guards last_ and the start
  UpdateRecord last_;
  std::atomic<bool> active_{false};          // the loop runs while set
  std::atomic<int64_t> offset_{0};           // getUpdates offset
  const base::LeaseFence* fence_ = nullptr;  // set before the thread starts, then only read
  StaffGate* staff_gate_ = nullptr;          // likewise
  StaffSink* staff_desk_ = nullptr;          // likewise
  base::PeriodicWorker worker_;              // last: stops before the members above go
};

}  // namespace tablebot::telegram
