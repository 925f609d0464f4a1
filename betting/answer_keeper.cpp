#include "betting/answer_keeper.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tablebot::betting {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kJournalVersion[] = "a1";
constexpr char kSent[] = "sent";
constexpr char kGivenUp[] = "given_up";
constexpr char kKeep[] = "keep";

store::JournalRecord KeepRecord(const store::StoredAnswer& a) {
  return {kJournalVersion, kKeep,         a.cause,    a.form, a.game,
          a.member_id,     a.member_name, a.reply_to, a.text, a.merge_text};
}

std::optional<store::StoredAnswer> KeptAnswer(const store::JournalRecord& r) {
  if (r.size() != 10 || r[1] != kKeep || r[2].empty()) return std::nullopt;
  store::StoredAnswer a;
  a.cause = r[2];
  a.form = r[3];
  a.game = r[4];
  a.member_id = r[5];
  a.member_name = r[6];
  a.reply_to = r[7];
  a.text = r[8];
  a.merge_text = r[9];
  return a;
}

}  // namespace

telegram::OutboundMessage OutboundAnswer(const store::StoredAnswer& answer) {
  telegram::OutboundMessage message;
  message.kind = answer.confirmation ? telegram::OutboundKind::kConfirmation
                                     : telegram::OutboundKind::kRefusal;
  message.send = [text = answer.text, id = answer.reply_to,
                  form = answer.form](telegram::BotApi& bot) {
    if (form == store::kAnswerConfirmation) return bot.SendConfirmationReply(text, id);
    if (form == store::kAnswerEncoded) return bot.SendReplyEncoded(text, id);
    return bot.SendReplyText(text, id);
  };
  message.game = answer.game;
  message.member_id = answer.member_id;
  message.member_name = answer.member_name;
  message.reply_id = answer.reply_to;
  message.merge_text = answer.merge_text;
  message.balance = answer.balance;
  message.kept_as = answer.cause;
  return message;
}

AnswerKeeper::AnswerKeeper(store::Catalogue& catalogue, telegram::OutboundQueue& outbound,
                           const base::LeaseFence& fence, base::OperatorLog& log,
                           std::chrono::milliseconds interval, std::chrono::milliseconds mark_delay)
    : catalogue_(catalogue),
      outbound_(outbound),
      fence_(fence),
      log_(log),
      interval_(interval),
      mark_delay_(mark_delay) {}

AnswerKeeper::~AnswerKeeper() { Stop(Clock::now()); }

void AnswerKeeper::Keep(store::StoredAnswer refusal) {
  std::lock_guard lock(mutex_);
  to_keep_.push_back(std::move(refusal));
  ++changes_;
  wake_.notify_all();
}

void AnswerKeeper::Delivered(std::vector<std::string> causes) {
  std::lock_guard lock(mutex_);
  const bool first = delivered_.empty();
  if (first) delivered_since_ = Clock::now();
  delivered_.insert(std::make_move_iterator(causes.begin()), std::make_move_iterator(causes.end()));
  // The thread is woken only to set its timer for a new batch, or for a full one: not once
  // a message.
  if (first || delivered_.size() >= kMarkBatch) {
    ++changes_;
    wake_.notify_all();
  }
}

void AnswerKeeper::GivenUp(const telegram::OutboundMessage& message, bool for_good) {
  std::lock_guard lock(mutex_);
  if (for_good) {
    refused_.insert(message.kept_as);
    ++changes_;
    wake_.notify_all();
  } else if (!stopped_ && !fence_.Lost()) {
    // Still owed: once the sending works again (or by the next holder, should this one stop).
    to_send_again_.push_back(message);
  }
}

void AnswerKeeper::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void AnswerKeeper::Stop(Clock::time_point deadline) {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  // The last chance for what is unwritten (marks of what the queue's drain delivered, the
  // refusals of a database outage), unless shutdown's limit is too near for a round trip:
  // then it goes to the journal alone, a local file, for the next start here.
  if (deadline - Clock::now() > std::chrono::milliseconds(500)) {
    WritePending(/*all_marks=*/true);
    return;
  }
  Unwritten unwritten = TakePending(/*all_marks=*/true);
  if (!unwritten.keep.empty() || !unwritten.sent.empty() || !unwritten.refused.empty()) {
    Journal(unwritten.keep, unwritten.sent, unwritten.refused);
  }
}

int64_t AnswerKeeper::TakenOver() const {
  std::lock_guard lock(mutex_);
  return taken_over_;
}

void AnswerKeeper::ReadJournal() {
  std::vector<store::StoredAnswer> keeps;
  std::set<std::string> settled;
  size_t marks = 0;
  {
    std::lock_guard lock(mutex_);
    for (const store::JournalRecord& record : journal_.Read()) {
      if (record.empty() || record[0] != kJournalVersion) continue;
      if (record.size() == 3 && (record[1] == kSent || record[1] == kGivenUp)) {
        (record[1] == kSent ? delivered_ : refused_).insert(record[2]);
        settled.insert(record[2]);
        journaled_.insert(record[1] + ":" + record[2]);
        ++marks;
      } else if (std::optional<store::StoredAnswer> answer = KeptAnswer(record)) {
        journaled_.insert(std::string(kKeep) + ":" + answer->cause);
        keeps.push_back(std::move(*answer));
      }
    }
  }
  if (marks == 0 && keeps.empty()) return;
  size_t owed = 0;
  for (const store::StoredAnswer& answer : keeps) {
    if (settled.contains(answer.cause)) continue;
    ++owed;
    outbound_.Enqueue(OutboundAnswer(answer));
  }
  log_.AppendLog(base::LogLevel::kWarn,
                 "answers: " + journal_.path() + " holds " + std::to_string(marks) + " marks and " +
                     std::to_string(keeps.size()) +
                     " refusals an earlier run could not write; writing them, sending " +
                     std::to_string(owed) + " refusals still owed");
  std::lock_guard lock(mutex_);
  to_keep_.insert(to_keep_.end(), std::make_move_iterator(keeps.begin()),
                  std::make_move_iterator(keeps.end()));
}

void AnswerKeeper::Journal(const std::vector<store::StoredAnswer>& keep,
                           const std::vector<std::string>& sent,
                           const std::vector<std::string>& refused) {
  std::vector<store::JournalRecord> records;
  for (const store::StoredAnswer& answer : keep) {
    if (journaled_.insert(std::string(kKeep) + ":" + answer.cause).second) {
      records.push_back(KeepRecord(answer));
    }
  }
  for (const auto& [causes, mark] : {std::pair{&sent, kSent}, std::pair{&refused, kGivenUp}}) {
    for (const std::string& cause : *causes) {
      if (journaled_.insert(std::string(mark) + ":" + cause).second) {
        records.push_back({kJournalVersion, mark, cause});
      }
    }
  }
  if (!journal_.Append(records)) {
    log_.AppendLog(base::LogLevel::kError,
                   "answers: the journal " + journal_.path() +
                       " could not be written; what the database could not take is in memory only");
  }
}

void AnswerKeeper::Run(std::stop_token stop) {
  ReadJournal();
  Clock::time_point next_take_over = Clock::now();  // at once: the recovery at start
  while (!stop.stop_requested()) {
    const bool written = WritePending();
    if (Clock::now() >= next_take_over) {
      TakeOver();
      next_take_over = Clock::now() + interval_;
    }
    std::unique_lock lock(mutex_);
    WaitForWork(lock, stop, written, next_take_over);
  }
}

void AnswerKeeper::WaitForWork(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                               bool written, Clock::time_point next_take_over) {
  // After a failed write, a second's pause before the next try whatever arrives.
  const Clock::time_point retry_at =
      written ? next_take_over : std::min(next_take_over, Clock::now() + std::chrono::seconds(1));
  while (!stop.stop_requested()) {
    Clock::time_point until = retry_at;
    if (written) {
      // A refusal to keep (or one Telegram refused) is written at once; delivered marks
      // once the oldest has waited mark_delay_, or a batch is full.
      if (!to_keep_.empty() || !refused_.empty() || delivered_.size() >= kMarkBatch) return;
      if (!delivered_.empty()) until = std::min(until, delivered_since_ + mark_delay_);
    }
    if (Clock::now() >= until) return;
    const uint64_t seen = changes_;
    wake_.wait_until(lock, stop, until, [&] { return changes_ != seen; });
  }
}

AnswerKeeper::Unwritten AnswerKeeper::TakePending(bool all_marks) {
  Unwritten taken;
  auto& [keep, sent, refused] = taken;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> seen;  // a refusal of a delivery Telegram repeated is kept once
    for (store::StoredAnswer& answer : to_keep_) {
      if (!seen.insert(answer.cause).second) continue;
      // Already taken by Telegram (or refused by it): nothing left to keep.
      if (delivered_.erase(answer.cause) > 0 || refused_.erase(answer.cause) > 0) continue;
      keep.push_back(std::move(answer));
    }
    to_keep_.clear();
    // Delivered marks wait for their batch, unless something is written now anyway.
    if (all_marks || !keep.empty() || !refused_.empty() || delivered_.size() >= kMarkBatch ||
        Clock::now() >= delivered_since_ + mark_delay_) {
      sent.assign(delivered_.begin(), delivered_.end());
      delivered_.clear();
    }
    refused.assign(refused_.begin(), refused_.end());
    refused_.clear();
  }
  return taken;
}

bool AnswerKeeper::WritePending(bool all_marks) {
  auto [keep, sent, refused] = TakePending(all_marks);
  if (keep.empty() && sent.empty() && refused.empty()) return true;
  base::Status written = catalogue_.KeepAnswers(keep);
  if (written) written = catalogue_.SettleAnswers(sent, /*sent=*/true);
  if (written) written = catalogue_.SettleAnswers(refused, /*sent=*/false);
  if (written) {
    std::lock_guard lock(mutex_);
    if (failing_) log_.AppendLog("answers: the answers owed to members are written again");
    failing_ = false;
    // Everything the journal held is written now (it was pending until this write).
    if (!journaled_.empty() && to_keep_.empty() && delivered_.empty() && refused_.empty() &&
        journal_.Replace({})) {
      journaled_.clear();
    }
    return true;
  }
  Journal(keep, sent, refused);
  std::lock_guard lock(mutex_);
  // Each write holds when run again (a kept cause stays, a mark changes only a waiting row).
  to_keep_.insert(to_keep_.end(), std::make_move_iterator(keep.begin()),
                  std::make_move_iterator(keep.end()));
  delivered_.insert(sent.begin(), sent.end());
  refused_.insert(refused.begin(), refused.end());
  if (!failing_) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "answers: " + std::to_string(keep.size() + sent.size() + refused.size()) +
                       " answers owed to members could not be written (" + written.error().reason +
                       "); trying again every second");
  }
  failing_ = true;
  return false;
}

void AnswerKeeper::TakeOver() {
  if (!fence_.Serving()) return;
  std::vector<telegram::OutboundMessage> again;
  {
    std::lock_guard lock(mutex_);
    again.swap(to_send_again_);
  }
  if (!again.empty()) {
    log_.AppendLog("answers: " + std::to_string(again.size()) +
                   " answers given up by the queue are queued again");
  }
  for (telegram::OutboundMessage& message : again) outbound_.Enqueue(std::move(message));

  (void)catalogue_.PruneSettledAnswers(kKeepDays);  // a failure is the pool's to log
  const base::Outcome<store::Catalogue::ClaimedAnswers> claimed =
      catalogue_.ClaimWaitingAnswers(kMaxAgeSeconds);
  if (!claimed) return;  // the next interval asks again; the pool has logged why
  if (claimed->expired > 0) {
    log_.AppendLog(base::LogLevel::kWarn, "answers: " + std::to_string(claimed->expired) +
                                              " answers an earlier instance owed are older than " +
                                              std::to_string(kMaxAgeSeconds / 60) +
                                              " minutes; not sent (marked expired)");
  }
  if (claimed->answers.empty()) return;
  int64_t confirmations = 0;
  for (const store::StoredAnswer& answer : claimed->answers) confirmations += answer.confirmation;
  log_.AppendLog(base::LogLevel::kWarn,
                 "answers: sending " + std::to_string(claimed->answers.size()) +
                     " answers an earlier instance of this group owed (" +
                     std::to_string(confirmations) + " confirmations, " +
                     std::to_string(claimed->answers.size() - confirmations) + " refusals)");
  for (const store::StoredAnswer& answer : claimed->answers)
    outbound_.Enqueue(OutboundAnswer(answer));
  std::lock_guard lock(mutex_);
  taken_over_ += static_cast<int64_t>(claimed->answers.size());
}

}  // namespace tablebot::betting
