#include "betting/button_answers.h"

#include "base/text_tools.h"
#include "core/sides.h"
#include "platform/json.h"
#include "telegram/encoding.h"
#include "telegram/update_record.h"
#include "telegram/webhook_intake.h"

namespace tablebot::betting {
namespace {

// Presses wait at most this long in the queue's worth: beyond it the answers would come
// after Telegram has given up on them, so newer presses are dropped instead.
constexpr size_t kMaxQueuedPresses = 256;

size_t Utf16Units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string SideName(const std::string& fangwei) {
  if (auto side = core::SideOfFangwei(fangwei)) return std::string(core::InfoOf(*side).result_name);
  return fangwei;
}

std::string Outcome(const store::MemberBetRow& bet) {
  if (bet.game_state == store::kGameCancelled) return "已退回";
  if (bet.peifu) return *bet.peifu > 0 ? "赢 +" + std::to_string(*bet.peifu) : "退回";
  if (bet.game_state == store::kGameResult) return "结算中";
  if (bet.game_state == store::kGameSettled) return "输";
  return "待开奖";
}

}  // namespace

std::string RecentBetsText(const std::vector<store::MemberBetRow>& bets) {
  if (bets.empty()) return kNoBetsAnswer;
  std::string text = "最近投注";
  for (const store::MemberBetRow& bet : bets) {
    std::string line = "\n第" + bet.ju + "局 " + SideName(bet.fangwei) + " " +
                       std::to_string(bet.jine) + " " + Outcome(bet);
    if (Utf16Units(text) + Utf16Units(line) > kAnswerTextLimit) break;
    text += line;
  }
  return text;
}

ButtonAnswers::ButtonAnswers(store::Catalogue& catalogue, telegram::BotApi& bot,
                             const base::Settings& settings, base::OperatorLog& log,
                             std::function<void()> post_roads)
    : catalogue_(catalogue),
      bot_(bot),
      post_roads_(std::move(post_roads)),
      log_(log),
      group_chat_id_(telegram::ParseChatId(settings.telegram.group_chat_id)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

ButtonAnswers::~ButtonAnswers() { Stop(); }

void ButtonAnswers::HandleButtonPress(const telegram::ButtonPress& press) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.size() >= kMaxQueuedPresses) return;
    queue_.push_back(press);
  }
  wake_.notify_one();
}

void ButtonAnswers::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ButtonAnswers::Run(std::stop_token stop) {
  for (;;) {
    telegram::ButtonPress press;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      press = std::move(queue_.front());
      queue_.pop_front();
    }
    const ButtonAnswer answer = AnswerFor(press);
    if (press.typed) continue;  // a typed word: no query to answer
    const std::string response =
        bot_.AnswerCallbackQuery(press.query_id, answer.text, answer.show_alert);
    if (!telegram::ResponseOk(response)) {
      log_.AppendLog(base::LogLevel::kWarn,
                     "button " + base::ForLogLine(press.data, 16) + " of member " +
                         press.member_id + " not answered: " +
                         (response.empty() ? std::string("no answer from the Bot API")
                                           : base::ForLogLine(response, 160)));
    }
  }
}

std::optional<bool> ButtonAnswers::IsGroupMember(const std::string& member_id) {
  const std::optional<Json::Value> root = platform::ParseJson(bot_.GetChatMember(member_id));
  if (!root || !root->isObject()) return std::nullopt;
  const Json::Value* ok = telegram::JsonPath(*root, "//ok");
  if (ok == nullptr || !telegram::JsonBool(*ok)) {
    // Telegram answers 400 for a user it does not know in the chat: not a member.
    const Json::Value* code = telegram::JsonPath(*root, "//error_code");
    if (code != nullptr && telegram::JsonInt64(*code) == 400) return false;
    return std::nullopt;
  }
  const Json::Value* status = telegram::JsonPath(*root, "//result.status");
  const std::string s = status ? telegram::JsonText(*status) : "";
  if (s == "creator" || s == "administrator" || s == "member") return true;
  if (s == "restricted") {
    const Json::Value* is_member = telegram::JsonPath(*root, "//result.is_member");
    return is_member != nullptr && telegram::JsonBool(*is_member);
  }
  return false;
}

ButtonAnswer ButtonAnswers::AnswerFor(const telegram::ButtonPress& press) {
  const bool balance = press.data == kBalanceButtonData;
  const bool recent = press.data == kRecentBetsButtonData;
  const bool roads = press.data == telegram::kRoadsButtonData;
  if (!balance && !recent && !roads) return {};
  if (roads && press.typed) {
    if (post_roads_) post_roads_();  // typed in the group: its sender is in it
    return {};
  }
  if (group_chat_id_ == 0 || press.chat_id != group_chat_id_ || press.member_id.empty() ||
      press.member_id == "0") {
    return {kMembersOnlyAnswer, false};
  }
  const std::optional<bool> member = IsGroupMember(press.member_id);
  if (!member) return {kLookupFailedAnswer, false};
  if (!*member) return {kMembersOnlyAnswer, false};
  if (roads) {
    // The picture goes to the group; the press is answered without a text.
    if (post_roads_) post_roads_();
    return {};
  }

  if (balance) {
    const base::Outcome<std::string> stored = catalogue_.MemberBalance(press.member_id);
    if (!stored) {
      log_.AppendLog(base::LogLevel::kWarn, "button: balance of member " + press.member_id +
                                                " could not be read (" + stored.error().reason +
                                                "); the member was told to try later");
      return {kLookupFailedAnswer, false};
    }
    // A balance is shown by its integer part, as every check reads it; no row reads as 0.
    return {"余额：" + std::to_string(base::ParseIntPrefix(*stored)), true};
  }
  const auto bets = catalogue_.RecentMemberBets(press.member_id, kRecentBetsShown);
  if (!bets) {
    log_.AppendLog(base::LogLevel::kWarn, "button: recent bets of member " + press.member_id +
                                              " could not be read (" + bets.error().reason +
                                              "); the member was told to try later");
    return {kLookupFailedAnswer, false};
  }
  return {RecentBetsText(*bets), true};
}

}  // namespace tablebot::betting
