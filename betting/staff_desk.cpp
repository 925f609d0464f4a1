#include "betting/staff_desk.h"

#include <cctype>
#include <chrono>

#include "base/staff_texts.h"
#include "base/text_tools.h"
#include "betting/staff_answers.h"
#include "betting/staff_words.h"
#include "telegram/encoding.h"
#include "telegram/webhook_intake.h"

namespace tablebot::betting {

namespace {

constexpr int kSendAttempts = 3;
// How often the worker looks at the clock for the daily post while no word arrives.
constexpr auto kClockLook = std::chrono::seconds(20);

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "HH:MM", 00:00 to 23:59.
bool IsTimeOfDay(const std::string& text) {
  return text.size() == 5 && text[2] == ':' && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::isdigit(static_cast<unsigned char>(text[1])) &&
         std::isdigit(static_cast<unsigned char>(text[3])) &&
         std::isdigit(static_cast<unsigned char>(text[4])) && text.substr(0, 2) <= "23" &&
         text[3] <= '5';
}

const char* WordName(StaffWordKind kind) {
  switch (kind) {
    case StaffWordKind::kCredit:
      return "credit";
    case StaffWordKind::kDebit:
      return "debit";
    case StaffWordKind::kShow:
      return "show";
    case StaffWordKind::kFind:
      return "find";
    case StaffWordKind::kReport:
      return "report";
    case StaffWordKind::kHelp:
      return "help";
    case StaffWordKind::kNotAWord:
      break;
  }
  return "none";
}

const char* MoveOutcomeName(const store::StaffMoveResult& result) {
  switch (result.outcome) {
    case store::StaffMoveOutcome::kDone:
      return result.repeated ? "done before (repeated delivery, nothing moved)" : "done";
    case store::StaffMoveOutcome::kShort:
      return "refused: the balance is short";
    case store::StaffMoveOutcome::kNoMember:
      return "refused: no such member";
    case store::StaffMoveOutcome::kFailed:
      break;
  }
  return "failed (nothing moved, or the commit's outcome is unknown: the reason says which)";
}

}  // namespace

StaffDesk::StaffDesk(const base::Settings& settings, const base::GroupClock& clock,
                     base::RuntimeState& state, base::OperatorLog& log, store::Catalogue& catalogue,
                     telegram::BotApi& bot, telegram::OutboundQueue& outbound)
    : settings_(settings),
      clock_(clock),
      state_(state),
      log_(log),
      catalogue_(catalogue),
      reads_(catalogue.database()),
      bot_(bot),
      outbound_(outbound),
      worker_(kClockLook, [this](std::stop_token stop) { Work(stop); }) {
  for (const std::string& id : settings.admin.chat_ids) {
    const int64_t chat = telegram::ParseChatId(id);
    if (chat != 0) admin_chats_.push_back(chat);
  }
  const std::string& at = settings.admin.daily_report_time;
  if (!at.empty() && !IsTimeOfDay(at)) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "admin.daily_report_time \"" + base::ForLogLine(at) +
                       "\" is not HH:MM (e.g. 09:00); no daily report is posted");
  }
}

StaffDesk::~StaffDesk() { Stop(); }

void StaffDesk::Start() { worker_.Start(); }

void StaffDesk::Stop() {
  if (!worker_.Running()) return;
  worker_.Stop();
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    log_.AppendLog(base::LogLevel::kWarn, "staff desk stopped with " +
                                              std::to_string(queue_.size()) +
                                              " words unanswered (nothing of them was done)");
    queue_.clear();
  }
}

void StaffDesk::HandleStaffMessage(const telegram::StaffMessage& message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(message);
  }
  worker_.RunNow();
}

size_t StaffDesk::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + (in_hand_ ? 1 : 0);
}

void StaffDesk::Work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    telegram::StaffMessage message;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      message = std::move(queue_.front());
      queue_.pop_front();
      in_hand_ = true;
    }
    const std::string answer = Answer(message);
    if (!answer.empty()) Send(message.chat_id, answer);
    std::lock_guard lock(mutex_);
    in_hand_ = false;
  }
  if (!stop.stop_requested() && DailyReportDue(NowSeconds())) PostDailyReport(NowSeconds());
}

void StaffDesk::Send(int64_t chat_id, const std::string& text) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (telegram::ResponseOk(bot_.SendPlainText(std::to_string(chat_id), text))) return;
  }
  log_.AppendLog(base::LogLevel::kWarn, "staff desk: the answer to admin chat " +
                                            std::to_string(chat_id) +
                                            " was not taken by Telegram after " +
                                            std::to_string(kSendAttempts) + " tries");
}

std::string StaffDesk::Answer(const telegram::StaffMessage& message) {
  const StaffWord word = ReadStaffWord(message.text, settings_.admin.max_amount);
  if (word.kind == StaffWordKind::kNotAWord) return "";
  const std::string who = "staff " + std::to_string(message.staff_id) + " in admin chat " +
                          std::to_string(message.chat_id) + ": ";
  if (!word.refusal.empty()) {
    log_.AppendLog(who + WordName(word.kind) + " refused (" + base::ForLogLine(message.text) + ")");
    return word.refusal;
  }
  switch (word.kind) {
    case StaffWordKind::kCredit:
    case StaffWordKind::kDebit:
      return AnswerMove(message, word);
    case StaffWordKind::kShow: {
      log_.AppendLog(who + "show member " + word.member_id);
      const auto card = reads_.ReadMemberCard(word.member_id, state_.window.Get()->game);
      return card ? CardAnswer(*card, clock_) : base::texts::kStaffReadFailed;
    }
    case StaffWordKind::kFind: {
      log_.AppendLog(who + "find \"" + base::ForLogLine(word.text) + "\"");
      const auto found = reads_.FindMembers(word.text);
      return found ? FoundAnswer(word.text, *found) : base::texts::kStaffReadFailed;
    }
    case StaffWordKind::kReport:
      log_.AppendLog(who + "report " + (word.day.empty() ? "today" : word.day));
      return AnswerReport(word.day);
    case StaffWordKind::kHelp:
      log_.AppendLog(who + "help");
      return HelpAnswer(settings_.admin.max_amount);
    case StaffWordKind::kNotAWord:
      break;
  }
  return "";
}

std::string StaffDesk::AnswerMove(const telegram::StaffMessage& message, const StaffWord& word) {
  const bool debit = word.kind == StaffWordKind::kDebit;
  store::StaffMoveRequest request;
  request.cause =
      "admin:" + std::to_string(message.chat_id) + ":" + std::to_string(message.message_id);
  request.member_id = word.member_id;
  request.staff_id = std::to_string(message.staff_id);
  request.amount = word.amount;
  request.debit = debit;
  request.note = word.note;
  const store::StaffMoveResult result = catalogue_.MoveByStaff(request);
  log_.AppendLog(
      result.outcome == store::StaffMoveOutcome::kFailed ? base::LogLevel::kError
                                                         : base::LogLevel::kInfo,
      "staff " + request.staff_id + " in admin chat " + std::to_string(message.chat_id) + ": " +
          WordName(word.kind) + " " + word.amount + " for member " + word.member_id + " (" +
          request.cause + "): " + MoveOutcomeName(result) +
          (result.outcome == store::StaffMoveOutcome::kFailed ? " — " + result.reason : "") +
          (result.ledger_id != 0 ? ", ledger row " + std::to_string(result.ledger_id) : ""));
  const auto name = reads_.MemberName(word.member_id);
  const std::string member_name = name ? *name : "";
  if (result.outcome == store::StaffMoveOutcome::kDone && !result.repeated &&
      settings_.admin.tell_member != 0) {
    const std::string text =
        MemberToldText(debit, word.member_id, member_name, word.amount, result.balance);
    outbound_.Enqueue(telegram::OutboundMessage{
        .kind = telegram::OutboundKind::kAnnouncement,
        .send = [encoded = base::UrlEncodeText(text)](
                    telegram::BotApi& bot) { return bot.SendGroupAnnouncement(encoded); },
        .member_id = word.member_id,
        .member_name = member_name});
  }
  return MoveAnswer(word, result, member_name);
}

std::string StaffDesk::AnswerReport(const std::string& asked_day) {
  const std::string day = asked_day.empty() ? clock_.LocalDateText(NowSeconds()) : asked_day;
  const auto bounds = clock_.DayBounds(day);
  if (!bounds) return base::texts::kStaffBadDate;
  const auto report = reads_.ReadDayReport(bounds->first, bounds->second);
  return report ? ReportAnswer(day, clock_, *report) : base::texts::kStaffReadFailed;
}

bool StaffDesk::DailyReportDue(int64_t now) {
  const std::string& at = settings_.admin.daily_report_time;
  if (!IsTimeOfDay(at) || admin_chats_.empty()) return false;
  const std::string local = clock_.LocalTimeText(now);  // "YYYY-MM-DD HH:MM:SS"
  if (local.size() < 16 || local.substr(11, 5) < at) return false;
  std::lock_guard lock(mutex_);
  if (last_report_day_ == local.substr(0, 10)) return false;
  last_report_day_ = local.substr(0, 10);
  // Started after the time of day: today's post is due from tomorrow on.
  return local.substr(11, 5) == at;
}

void StaffDesk::PostDailyReport(int64_t now) {
  if (fence_ != nullptr && !fence_->Serving()) return;  // the serving instance posts it
  const auto today = clock_.DayBounds(clock_.LocalDateText(now));
  const std::string day = clock_.LocalDateText((today ? today->first : now) - 1);
  log_.AppendLog("staff desk: the daily report of " + day + " to the admin chats");
  const std::string answer = AnswerReport(day);
  for (int64_t chat : admin_chats_) Send(chat, answer);
}

}  // namespace tablebot::betting
