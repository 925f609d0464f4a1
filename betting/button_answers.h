// Answers to presses on the inline keyboard's buttons: 查询余额 (data "CXYE") shows the
// presser's own balance, 最近投注 ("ZJTZ") the presser's latest bets, 路单 ("LUDAN", or the
// word typed in the group) posts the shoe's roads to the group; any other press is answered
// without a text, which only stops the button's spinner.
//
// Only a member of the configured group is answered with data: the pressed message must
// be in the group, and Telegram must say that the presser belongs to it (a public group's
// messages can be seen, and their buttons pressed, by people outside it). Answers go
// straight to the Bot API: they are not group messages and use no part of its budget.
//
// Threads: HandleButtonPress only queues the press and returns (it runs on webhook and
// polling threads). One answering thread, owned here, reads the store, asks Telegram and
// answers, in arrival order. Stop() (also run by the destructor) ends it; presses still
// queued then are dropped, since Telegram gives up on them within seconds anyway.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/operator_log.h"
#include "base/settings.h"
#include "store/catalogue.h"
#include "telegram/bot_api.h"
#include "telegram/button_sink.h"

namespace tablebot::betting {

inline constexpr const char* kBalanceButtonData = "CXYE";
inline constexpr const char* kRecentBetsButtonData = "ZJTZ";
// How many bets the recent-bets answer lists at most.
inline constexpr int32_t kRecentBetsShown = 5;
// Telegram shows at most this many characters (UTF-16 code units) of an answer.
inline constexpr size_t kAnswerTextLimit = 200;

inline constexpr const char* kMembersOnlyAnswer = "此按钮仅限本群成员使用";
inline constexpr const char* kLookupFailedAnswer = "查询失败，请稍后再试";
inline constexpr const char* kNoBetsAnswer = "暂无投注记录";

struct ButtonAnswer {
  std::string text;  // "": the spinner stops, nothing is shown
  bool show_alert = false;
};

// The recent-bets text for these rows (newest first), cut to whole lines that fit
// kAnswerTextLimit.
std::string RecentBetsText(const std::vector<store::MemberBetRow>& bets);

class ButtonAnswers final : public telegram::ButtonSink {
 public:
  // `post_roads` posts the shoe's roads to the group (settlement::RoadRequests::Post) when a
  // member asks for them; empty: the request is only answered.
  ButtonAnswers(store::Catalogue& catalogue, telegram::BotApi& bot, const base::Settings& settings,
                base::OperatorLog& log, std::function<void()> post_roads = {});
  ~ButtonAnswers() override;
  ButtonAnswers(const ButtonAnswers&) = delete;
  ButtonAnswers& operator=(const ButtonAnswers&) = delete;

  // Queues the press for the answering thread.
  void HandleButtonPress(const telegram::ButtonPress& press) override;
  // Ends the answering thread. Idempotent; later presses are dropped.
  void Stop();

  // What the press is answered with. Reads the store and asks Telegram about the
  // presser's membership, on the calling thread.
  ButtonAnswer AnswerFor(const telegram::ButtonPress& press);

 private:
  void Run(std::stop_token stop);
  // Telegram's word on the presser: true a member, false not, nullopt no answer.
  std::optional<bool> IsGroupMember(const std::string& member_id);

  store::Catalogue& catalogue_;
  telegram::BotApi& bot_;
  const std::function<void()> post_roads_;
  base::OperatorLog& log_;
  const int64_t group_chat_id_;

  std::mutex mutex_;  // guards queue_ and stopped_
  std::condition_variable_any wake_;
  std::deque<telegram::ButtonPress> queue_;
  bool stopped_ = false;
  std::jthread thread_;  // last: starts after every member it uses exists
};

}  // namespace tablebot::betting
