// Keeps every answer owed to a member until Telegram has taken it (store/answer_outbox.h):
// a refusal is written as soon as it is queued, a confirmation already was, by its booking.
// Delivered answers are marked sent, gathered: the marks of what Telegram took within
// `mark_delay` (or up to kMarkBatch of them) are written as one statement, never one write
// and commit per message; a refusal to keep is written at once. What earlier holders of the group's
// lease still owe is taken over and queued again when this instance starts serving, and every
// `interval` after (a holder that lost the lease may still write what it owed on its way out). An
// answer the queue gave up while it is still owed (429s or network errors past their
// limits) is queued again at the next interval.
//
// Answers settled more than kKeepDays ago are deleted, a bounded batch at each interval.
//
// Writes that fail (the database away) are kept in memory and tried again, and written to a
// journal file as well, so that they outlive the process: the next start on this machine
// reads it before taking anything over, marks what was delivered and sends the refusals no
// row holds. What is still unwritten when the instance stops is tried once more, time
// allowing. The limit: an answer Telegram took in the moment before the process was killed
// (within `mark_delay`), before its mark reached the database or the journal, is sent
// again by the next holder (at least once, never lost).
//
// Threads: one std::jthread of its own for every database write. Keep, Delivered and
// GivenUp from any thread (they only queue work); Start and Stop from the operator's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "store/catalogue.h"
#include "store/line_journal.h"
#include "telegram/outbound_queue.h"

namespace tablebot::betting {

// The queue's message that sends `answer`, in its own form; kept_as is its cause.
telegram::OutboundMessage OutboundAnswer(const store::StoredAnswer& answer);

class AnswerKeeper final : public telegram::AnswerTracker {
 public:
  // Answers older than this are not sent any more when taken over (marked expired).
  static constexpr int kMaxAgeSeconds = 3600;
  // Settled answers are kept this long (the operator's record of what a member was told),
  // then pruned, a batch each interval.
  static constexpr int kKeepDays = 30;
  // Delivered marks waiting: this many are written at once, without waiting for the delay.
  static constexpr size_t kMarkBatch = 256;

  // `fence` says whether this instance serves: nothing is taken over while it does not.
  // `mark_delay`: the longest a delivered answer's mark waits to be written with others.
  AnswerKeeper(store::Catalogue& catalogue, telegram::OutboundQueue& outbound,
               const base::LeaseFence& fence, base::OperatorLog& log,
               std::chrono::milliseconds interval = std::chrono::seconds(10),
               std::chrono::milliseconds mark_delay = std::chrono::milliseconds(200));
  ~AnswerKeeper() override;
  AnswerKeeper(const AnswerKeeper&) = delete;
  AnswerKeeper& operator=(const AnswerKeeper&) = delete;

  // Where writes that failed are kept across a restart; none ("", the default): in memory
  // only. Set before Start.
  void SetJournal(std::string path) { journal_.SetPath(std::move(path)); }

  // A refusal about to be queued.
  void Keep(store::StoredAnswer refusal);

  void Delivered(std::vector<std::string> causes) override;
  void GivenUp(const telegram::OutboundMessage& message, bool for_good) override;

  // Takes over what earlier holders owe, then keeps doing so every interval. Idempotent.
  void Start();
  // Ends the thread, then writes what is still unwritten once (the delivered marks not yet
  // due too); when `deadline` is near, puts it in the journal instead. Idempotent.
  void Stop(std::chrono::steady_clock::time_point deadline =
                std::chrono::steady_clock::time_point::max());

  // Answers taken over from earlier holders and queued again, since the start.
  int64_t TakenOver() const;

 private:
  void Run(std::stop_token stop);
  // Waits (mutex_ held through `lock`) until there is something to write now, the next
  // take-over is due at `next_take_over`, or `stop`; after a failed write (`written`
  // false) a second at most, whatever arrives.
  void WaitForWork(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool written,
                   std::chrono::steady_clock::time_point next_take_over);
  // What is waiting to be written.
  struct Unwritten {
    std::vector<store::StoredAnswer> keep;
    std::vector<std::string> sent;
    std::vector<std::string> refused;
  };
  // Takes it out (the delivered marks as WritePending says).
  Unwritten TakePending(bool all_marks);
  // Writes the refusals and marks waiting (the delivered marks once their batch is due, or
  // with anything else written, or with `all_marks`); true when no write failed.
  bool WritePending(bool all_marks = false);
  // Queues again what earlier holders owe, and what the queue gave up while still owed.
  void TakeOver();
  // Takes in the journal of an earlier run: its marks to write, its refusals to keep and,
  // unless it delivered them, to send.
  void ReadJournal();
  // Puts what the last write could not write into the journal, once each.
  void Journal(const std::vector<store::StoredAnswer>& keep, const std::vector<std::string>& sent,
               const std::vector<std::string>& refused);

  store::Catalogue& catalogue_;
  telegram::OutboundQueue& outbound_;
  const base::LeaseFence& fence_;
  base::OperatorLog& log_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds mark_delay_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any wake_;
  std::vector<store::StoredAnswer> to_keep_;
  std::set<std::string> delivered_;  // to mark sent
  // When the oldest of delivered_ was added: its mark is written by mark_delay_ after.
  std::chrono::steady_clock::time_point delivered_since_{};
  uint64_t changes_ = 0;           // counts the calls that may give the thread work
  std::set<std::string> refused_;  // to mark given up for good
  std::vector<telegram::OutboundMessage> to_send_again_;
  bool failing_ = false;  // the last write failed (said once in the log)
  bool stopped_ = false;
  int64_t taken_over_ = 0;
  store::LineJournal journal_;
  // What the journal holds ("keep:", "sent:" or "given_up:" + cause): the keeper's thread
  // only (Stop writes after joining it).
  std::set<std::string> journaled_;
  std::jthread thread_;  // started and moved out under mutex_
};

}  // namespace tablebot::betting
