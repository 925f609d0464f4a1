#include "telegram/outbound_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/text_tools.h"
#include "platform/json.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "telegram/outbound_merge.h"

namespace tablebot::telegram {
namespace {

// Telegram's 429s are trusted this many times for one message; a chat that keeps saying
// "later" must not hold a message for ever.
constexpr int kMaxPauses = 20;
constexpr long long kMaxBackoffMs = 5000;
// How often a fenced queue looks again whether its instance serves once more.
constexpr std::chrono::milliseconds kFencedPause{200};
constexpr int kMaxRetryAfterSeconds = 300;

class SteadyClock final : public OutboundClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

int ErrorCode(std::string_view answer) {
  std::optional<Json::Value> root = platform::ParseJson(answer);
  if (!root || !root->isObject()) return 0;
  const Json::Value& code = (*root)["error_code"];
  return code.isIntegral() ? code.asInt() : 0;
}

// One line for the log: the answer's start, without line breaks.
std::string Excerpt(const std::string& answer) {
  if (answer.empty()) return "no answer";
  return base::ForLogLine(DecodeBody(std::string_view(answer).substr(0, 200)));
}

bool IsTable(OutboundKind kind) { return PriorityOf(kind) == 0; }

}  // namespace

int PriorityOf(OutboundKind kind) {
  switch (kind) {
    case OutboundKind::kConfirmation:
      return 1;
    case OutboundKind::kRefusal:
      return 2;
    default:
      return 0;
  }
}

const char* KindName(OutboundKind kind) {
  switch (kind) {
    case OutboundKind::kAnnouncement:
      return "announcement";
    case OutboundKind::kVideo:
      return "video";
    case OutboundKind::kPhoto:
      return "result photo";
    case OutboundKind::kPicture:
      return "result picture";
    case OutboundKind::kConfirmation:
      return "confirmation";
    case OutboundKind::kRefusal:
      return "refusal";
  }
  return "message";
}

OutboundClock& SteadyOutboundClock() {
  static SteadyClock clock;
  return clock;
}

OutboundQueue::OutboundQueue(BotApi& bot, const base::OutboundSettings& settings,
                             int retry_pause_ms, base::OperatorLog& log,
                             std::function<void()> cancel_in_flight, OutboundClock& clock)
    : bot_(bot),
      settings_(settings),
      retry_pause_ms_(std::max(retry_pause_ms, 1)),
      log_(log),
      cancel_in_flight_(std::move(cancel_in_flight)),
      clock_(clock),
      budget_(settings) {}

OutboundQueue::~OutboundQueue() { Shutdown(); }

void OutboundQueue::Enqueue(OutboundMessage message) {
  std::unique_lock lock(mutex_);
  const TimePoint now = clock_.Now();
  message.queued_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  Entry entry{.message = std::move(message), .seq = next_seq_++, .not_before = now};
  if (stopping_ && !thread_.joinable()) {
    GiveUp(entry, "queued after shutdown");
    lock.unlock();
    RunCallbacks();
    return;
  }
  queue_.push_back(std::move(entry));
  ReportDepth();
  changed_.notify_all();
}

void OutboundQueue::RunCallbacks() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks.swap(callbacks_);
  }
  for (auto& call : callbacks) call();
}

void OutboundQueue::SetMetrics(base::Metrics* metrics) {
  std::lock_guard lock(mutex_);
  metrics_ = metrics;
  ReportDepth();
}

void OutboundQueue::ReportDepth() {
  if (metrics_ == nullptr) return;
  metrics_->SetOutboundQueueDepth(static_cast<int64_t>(queue_.size() + in_flight_messages_.size()));
}

void OutboundQueue::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

std::vector<size_t> OutboundQueue::PickBatch(TimePoint now) const {
  if (budget_.NextSlot(now) > now) return {};
  std::optional<size_t> head;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const Entry& e = queue_[i];
    if (e.not_before > now) continue;
    if (!head) {
      head = i;
      continue;
    }
    const Entry& h = queue_[*head];
    const int pe = PriorityOf(e.message.kind), ph = PriorityOf(h.message.kind);
    if (pe < ph || (pe == ph && Earlier(e, h))) head = i;
  }
  if (!head) return {};
  const Entry& h = queue_[*head];
  const OutboundKind kind = h.message.kind;
  if (IsTable(kind) || h.alone) return {*head};

  // Merged only when one message each would not fit: everything waiting with a priority
  // at least as high competes for the same slots.
  int waiting = 0;
  for (const Entry& e : queue_) {
    if (PriorityOf(e.message.kind) <= PriorityOf(kind)) ++waiting;
  }
  const int slots =
      budget_.SlotsWithin(now, std::chrono::seconds(std::max(settings_.merge_horizon_seconds, 0)));
  if (waiting <= slots) return {*head};

  std::vector<size_t> batch;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const Entry& e = queue_[i];
    if (e.message.kind != kind || e.alone || e.not_before > now) continue;
    if (e.message.game != h.message.game) continue;
    if (kind == OutboundKind::kRefusal && e.message.member_id != h.message.member_id) continue;
    batch.push_back(i);
  }
  std::sort(batch.begin(), batch.end(),
            [this](size_t a, size_t b) { return Earlier(queue_[a], queue_[b]); });
  // The longest run in queue order whose text stays within Telegram's limit (the head
  // always goes: one booking's line is far below it).
  std::vector<const OutboundMessage*> taken;
  size_t keep = 0;
  for (size_t i : batch) {
    taken.push_back(&queue_[i].message);
    const std::string text = kind == OutboundKind::kConfirmation
                                 ? MergedConfirmationText(h.message.game, taken)
                                 : MergedRefusalText(taken);
    if (keep > 0 && Utf16Units(text) > kMaxMessageUnits) break;
    ++keep;
  }
  batch.resize(keep);
  return batch;
}

OutboundQueue::TimePoint OutboundQueue::NextMoment(TimePoint now) const {
  TimePoint earliest = TimePoint::max();
  for (const Entry& e : queue_) earliest = std::min(earliest, e.not_before);
  return std::max(budget_.NextSlot(now), earliest);
}

std::string OutboundQueue::SendBatch(const std::vector<Entry>& batch) {
  const OutboundMessage& first = batch.front().message;
  if (batch.size() == 1) return first.send ? first.send(bot_) : std::string();
  std::vector<const OutboundMessage*> messages;
  for (const Entry& e : batch) messages.push_back(&e.message);
  if (first.kind == OutboundKind::kConfirmation) {
    return bot_.PostConfirmationReply(UrlEncodeText(MergedConfirmationText(first.game, messages)),
                                      first.reply_id);
  }
  return bot_.PostReplyText(MergedRefusalText(messages), first.reply_id);
}

OutboundQueue::StepResult OutboundQueue::SendNext() {
  std::vector<Entry> batch;
  TimePoint now;
  {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return {};
    now = clock_.Now();
    // Checked just before the request goes out: a fenced instance sends nothing.
    if (fence_ != nullptr && !fence_->Serving()) return {false, now + kFencedPause};
    std::vector<size_t> picked = PickBatch(now);
    if (picked.empty()) return {false, NextMoment(now)};
    if (picked.size() == 1 && queue_[picked[0]].message.prepare) {
      Entry entry = std::move(queue_[picked[0]]);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(picked[0]));
      in_flight_ = true;
      in_flight_messages_.emplace_back(entry.message.kind, entry.message.game);
      lock.unlock();
      Prepare(std::move(entry));
      // No request yet: the caller's loop looks at its stop token, and the fence is checked
      // again, before the first of them goes.
      return {false, now};
    }
    std::sort(picked.begin(), picked.end());
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
      batch.push_back(std::move(queue_[*it]));
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    std::sort(batch.begin(), batch.end(), Earlier);
    budget_.Spend(now);
    in_flight_ = true;
    for (const Entry& e : batch) in_flight_messages_.emplace_back(e.message.kind, e.message.game);
  }
  const std::string answer = SendBatch(batch);
  std::vector<std::function<void()>> callbacks;
  StepResult result{.sent = true};
  {
    std::lock_guard lock(mutex_);
    ++stats_.requests;
    Settle(std::move(batch), answer, clock_.Now());
    callbacks.swap(callbacks_);
  }
  // Outside the lock (a callback may take other locks), and before the queue counts as
  // idle, so that a waiter sees what the callbacks wrote.
  for (auto& call : callbacks) call();
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    in_flight_messages_.clear();
    ReportDepth();
    if (!queue_.empty()) result.next = NextMoment(clock_.Now());
  }
  changed_.notify_all();
  return result;
}

void OutboundQueue::Prepare(Entry entry) {
  // A drawing that throws must not leave the queue waiting on a message in flight for good:
  // it is logged and nothing is posted for it, like a drawing that failed.
  std::vector<OutboundMessage> made;
  try {
    made = entry.message.prepare(log_);
  } catch (const std::exception& e) {
    log_.AppendLog(base::LogLevel::kError, "outbound: preparing a message of game " +
                                               entry.message.game + " threw (" + e.what() +
                                               "); nothing posted for it");
  } catch (...) {
    log_.AppendLog(base::LogLevel::kError, "outbound: preparing a message of game " +
                                               entry.message.game +
                                               " threw a non-standard exception; nothing "
                                               "posted for it");
  }
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_.Now();
    uint32_t part = entry.part;
    for (OutboundMessage& message : made) {
      message.prepare = nullptr;
      message.queued_at_ms = entry.message.queued_at_ms;
      queue_.push_back(Entry{.message = std::move(message),
                             .seq = entry.seq,
                             .part = ++part,
                             .not_before = std::min(entry.not_before, now)});
    }
    in_flight_ = false;
    in_flight_messages_.clear();
    ReportDepth();
  }
  changed_.notify_all();
}

void OutboundQueue::Settle(std::vector<Entry> batch, const std::string& answer, TimePoint now) {
  if (ResponseOk(answer)) {
    ++stats_.sent;
    if (batch.size() > 1) ++stats_.merged;
    stats_.delivered += static_cast<int64_t>(batch.size());
    if (metrics_ != nullptr) {
      metrics_->delivery().MessagesDelivered(static_cast<int64_t>(batch.size()));
    }
    std::vector<std::string> kept;
    for (Entry& e : batch) {
      if (e.message.on_sent) {
        callbacks_.push_back([call = std::move(e.message.on_sent), answer] { call(answer); });
      }
      if (!e.message.kept_as.empty()) kept.push_back(std::move(e.message.kept_as));
    }
    if (tracker_ != nullptr && !kept.empty()) {
      callbacks_.push_back([tracker = tracker_, kept = std::move(kept)]() mutable {
        tracker->Delivered(std::move(kept));
      });
    }
    return;
  }
  const int code = ErrorCode(answer);
  if (const int retry_after = RetryAfterSeconds(answer); code == 429 || retry_after > 0) {
    ++stats_.too_many_requests;
    if (metrics_ != nullptr) metrics_->TooManyRequests();
    budget_.PauseUntil(now +
                       std::chrono::seconds(std::clamp(retry_after, 1, kMaxRetryAfterSeconds)));
    for (Entry& e : batch) {
      if (++e.pauses > kMaxPauses) {
        GiveUp(e, "429 answered " + std::to_string(e.pauses) +
                      " times; last answer: " + Excerpt(answer));
      } else {
        queue_.push_back(std::move(e));
      }
    }
    return;
  }
  const bool transient = answer.empty() || code >= 500;
  if (!transient && batch.size() > 1) {
    // The merged text was refused; each can still go in its own form.
    for (Entry& e : batch) {
      e.alone = true;
      queue_.push_back(std::move(e));
    }
    return;
  }
  for (Entry& e : batch) {
    ++e.failures;
    if (!transient || e.failures >= std::max(settings_.attempts, 1)) {
      GiveUp(e,
             "not accepted after " + std::to_string(e.failures) +
                 " attempts; last answer: " + Excerpt(answer),
             /*for_good=*/!transient);
      continue;
    }
    const long long backoff = std::min<long long>(
        static_cast<long long>(retry_pause_ms_) << std::min(e.failures - 1, 20), kMaxBackoffMs);
    e.not_before = now + std::chrono::milliseconds(backoff);
    queue_.push_back(std::move(e));
  }
}

void OutboundQueue::GiveUp(const Entry& entry, const std::string& why, bool for_good) {
  ++stats_.given_up;
  if (metrics_ != nullptr) metrics_->delivery().MessageGivenUp();
  const OutboundMessage& m = entry.message;
  std::string line = std::string("outbound: gave up the ") + KindName(m.kind);
  if (!m.member_id.empty()) {
    line += " to member " + base::ForLogLine(m.member_id);
    if (!m.member_name.empty()) line += " (" + base::ForLogLine(m.member_name) + ")";
  }
  if (!m.game.empty()) line += " of game " + base::ForLogLine(m.game);
  log_.AppendLog(base::LogLevel::kWarn, line + ": " + why);
  if (tracker_ != nullptr && !m.kept_as.empty()) {
    callbacks_.push_back(
        [tracker = tracker_, message = m, for_good] { tracker->GivenUp(message, for_good); });
  }
}

bool OutboundQueue::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !in_flight_; });
}

void OutboundQueue::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    StepResult step = SendNext();
    if (step.sent) continue;
    std::unique_lock lock(mutex_);
    if (stopping_ && queue_.empty()) return;
    TimePoint wake = step.next.value_or(TimePoint::max());
    if (stopping_) wake = std::min(wake, drain_until_);
    if (stopping_ && clock_.Now() >= drain_until_) return;
    // Woken early by a new message (it may go before `wake`) or by shutdown.
    const uint64_t seen = next_seq_;
    const bool was_stopping = stopping_;
    auto woken = [&] { return next_seq_ != seen || stopping_ != was_stopping; };
    if (wake == TimePoint::max()) {
      changed_.wait(lock, stop, woken);
    } else {
      changed_.wait_until(lock, stop, wake, woken);
    }
  }
}

void OutboundQueue::Shutdown(TimePoint deadline) {
  TimePoint drain_until;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Another instance serves the group now: nothing of this one's may reach it.
    const bool lost = fence_ != nullptr && fence_->Lost();
    drain_until_ =
        lost ? clock_.Now()
             : std::min(deadline,
                        clock_.Now() + std::chrono::seconds(std::max(settings_.drain_seconds, 0)));
    drain_until = drain_until_;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, drain_until, [this] { return queue_.empty() && !in_flight_; });
    }
    thread_.request_stop();
    // A request still running past the drain time is cut, so shutdown never waits for a
    // network time-out.
    if (cancel_in_flight_) cancel_in_flight_();
    thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : queue_) GiveUp(e, "still queued at shutdown");
    queue_.clear();
    ReportDepth();
  }
  RunCallbacks();
  changed_.notify_all();
}

OutboundStats OutboundQueue::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool OutboundQueue::Holds(OutboundKind kind, const std::string& game) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : queue_) {
    if (e.message.kind == kind && e.message.game == game) return true;
  }
  for (const auto& [k, g] : in_flight_messages_) {
    if (k == kind && g == game) return true;
  }
  return false;
}

size_t OutboundQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + (in_flight_ ? 1 : 0);
}

}  // namespace tablebot::telegram
