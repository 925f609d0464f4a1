// The staff desk: the staff's words from the admin chat (betting/staff_words.h) carried out
// and answered there, and the day's report posted there at a set time when asked for.
//
// Threads: HandleStaffMessage (any intake thread) only queues the message and wakes the
// desk's worker (a base::PeriodicWorker, which also looks at the clock for the daily post
// every kClockLook); that one thread carries the words out in arrival order, answers in the admin
// chat through the Bot API (its own requests, not the group's budget) and tells the member
// in the group through the outbound queue. Start() starts it, Stop() (or the destructor)
// ends it after the word in hand; what is still queued is logged and dropped (the staff
// see no answer and may ask again: a credit or debit asked again never moves twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/group_clock.h"
#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "base/periodic_worker.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "betting/staff_words.h"
#include "store/catalogue.h"
#include "store/staff_reads.h"
#include "telegram/bot_api.h"
#include "telegram/outbound_queue.h"
#include "telegram/staff_sink.h"

namespace tablebot::betting {

class StaffDesk : public telegram::StaffSink {
 public:
  // Every reference must outlive the desk.
  StaffDesk(const base::Settings& settings, const base::GroupClock& clock,
            base::RuntimeState& state, base::OperatorLog& log, store::Catalogue& catalogue,
            telegram::BotApi& bot, telegram::OutboundQueue& outbound);
  ~StaffDesk() override;
  StaffDesk(const StaffDesk&) = delete;
  StaffDesk& operator=(const StaffDesk&) = delete;

  void Start();
  void Stop();
  // Only while `fence` says this instance serves is the daily report posted. Set before
  // Start; must outlive the desk.
  void SetFence(const base::LeaseFence* fence) { fence_ = fence; }

  void HandleStaffMessage(const telegram::StaffMessage& message) override;

  // The word's work on the calling thread: the answer for the admin chat ("" for a message
  // that is no word). Logs the word with the staff member's id.
  std::string Answer(const telegram::StaffMessage& message);
  // Messages queued or in hand, not yet answered.
  size_t Pending() const;
  // Posts the report of the day before `now` to every admin chat (the daily post).
  void PostDailyReport(int64_t now_unix_seconds);

 private:
  // The worker's round: the queued words in arrival order, then a look at the clock.
  void Work(std::stop_token stop);
  void Send(int64_t chat_id, const std::string& text);
  std::string AnswerMove(const telegram::StaffMessage& message, const StaffWord& word);
  std::string AnswerReport(const std::string& day);
  // True once a minute matches admin.daily_report_time and today's post is not made yet.
  bool DailyReportDue(int64_t now);

  const base::Settings& settings_;
  const base::GroupClock& clock_;
  base::RuntimeState& state_;
  base::OperatorLog& log_;
  store::Catalogue& catalogue_;
  store::StaffReads reads_;
  telegram::BotApi& bot_;
  telegram::OutboundQueue& outbound_;
  std::vector<int64_t> admin_chats_;
  const base::LeaseFence* fence_ = nullptr;

  mutable std::mutex mutex_;  // guards queue_, in_hand_, last_report_day_
  std::deque<telegram::StaffMessage> queue_;
  bool in_hand_ = false;
  std::string last_report_day_;  // the day whose daily post was made
  base::PeriodicWorker worker_;  // last: stops before the members above go
};

}  // namespace tablebot::betting
