// The game lifecycle: follows the live table through its games, one feed message at a
// time. Opens betting and announces it, keeps the betting-window state that the intake
// and the bet handlers read, runs the countdown videos, announces shoe and dealer
// changes, records each game's cards and at its result settles it, records its sides,
// posts the result photo and the per-member table.
//
// Threads. HandleFeedMessage runs on the feed event thread only, one message to
// completion before the next; it may block (the live-video wait, settlement) but never on
// the Bot API: every group message goes into the outbound queue. The prompt's message id,
// which reply bets need, and its Telegram date, which opens the window on Telegram's clock,
// are written into the betting window by the queue's sending thread once Telegram has
// answered, and only into the window of that same opening. Each opened game gets one countdown
// std::jthread that sleeps until its two moments. Shutdown (any thread; also run by the destructor)
// releases a blocked HandleFeedMessage at its next wait and stops and joins every countdown; it
// must run before the feed socket is stopped and before the parts this object uses go away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/message_texts.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "feed/feed_message.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"
#include "telegram/outbound_queue.h"

namespace tablebot::feed {

// Operator log lines and texts of this part.
inline constexpr const char* kLoginAccepted = "登录成功";
inline constexpr const char* kPictureFoundLog = "已经找到图片文件";
inline constexpr const char* kPictureDeletedLog = "下注图片删除成功";
inline constexpr const char* kLoudspeaker = "%F0%9F%93%A2";  // 📢
inline constexpr const char* kFourFires =
    "%F0%9F%94%A5%F0%9F%94%A5%F0%9F%94%A5%F0%9F%94%A5";      // 🔥🔥🔥🔥
inline constexpr const char* kRedTriangle = "%F0%9F%94%BA";  // 🔺

// Time as the lifecycle sees it; a seam so that tests need not wait real minutes.
class LifecycleClock {
 public:
  virtual ~LifecycleClock() = default;
  // The current time, Unix seconds (UTC), whole seconds.
  virtual int64_t Now() = 0;
  // Sleeps `duration`; false when `stop` is (or becomes) requested first.
  virtual bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
  // Sleeps until Now() >= unix_seconds; false when `stop` is (or becomes) requested first.
  virtual bool SleepUntil(int64_t unix_seconds, std::stop_token stop) = 0;
};

// The system clock; sleeps are condition-variable waits that a stop request ends at once.
LifecycleClock& SystemLifecycleClock();

// The table state's name as announced: 0 休息中, 1 请投注, 2 发牌中, 3 显示开奖结果,
// 4 洗牌中, 7 荷官退出; "" for any other code.
std::string StateName(int32_t state);

// The group's line for a cancelled game, before encoding.
std::string CancelNotice(const std::string& game);

// The unix time as local time, "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText(int64_t unix_seconds);

class GameLifecycle {
 public:
  // `reload_side_limit` resets the single-side limit in force to the configured one
  // (BetHandler::ReloadSideLimit);
  // `set_feed_command_enabled` enables or disables the operator's feed command (Login).
  // `picture_dir` (ending in "/") is where result pictures are written
  // (settlement::PictureDirectory). Every reference must outlive this object.
  GameLifecycle(base::RuntimeState& state, const base::MessageTexts& texts,
                const base::Settings& settings, base::OperatorLog& log,
                telegram::OutboundQueue& outbound, store::Catalogue& catalogue,
                settlement::Settlement& settlement, std::function<int32_t()> reload_side_limit,
                std::function<void(bool)> set_feed_command_enabled, std::string picture_dir,
                LifecycleClock& clock = SystemLifecycleClock());
  ~GameLifecycle();
  GameLifecycle(const GameLifecycle&) = delete;
  GameLifecycle& operator=(const GameLifecycle&) = delete;

  // One decoded feed message. Feed event thread only.
  void HandleFeedMessage(const rg_BaiJiaLeXiaoXiJieXi& message);

  // The body of a countdown thread: the last-call video once the time is at or past
  // deadline - 20 s, the closing video at the deadline (both at once when it has passed).
  void RunCountdown(int64_t deadline, std::stop_token stop = {});

  // Cancels `game` (open or closed) and refunds its stakes, each once, then tells the
  // group in one line. False, with a log line, when there was nothing to cancel. Feed
  // event thread, or the operator's thread for a game the feed never reported cancelled.
  bool CancelGame(const std::string& game);

  // The feed connection ended: the table may never deal the open game, so its betting
  // closes (window and database) and its countdown stops. Bets already booked stay and
  // are settled by the game's Result, or refunded by a Cancel or the operator. Feed event
  // thread.
  void OnFeedLost();

  // Ends every wait and countdown (see the top of this file). Idempotent.
  void Shutdown();

 private:
  // The cards of the current game, carried from its Road and Dealing messages to its
  // Result (the Result message itself carries none).
  struct Cards {
    std::string game;
    std::string P1, B1, P2, B2, P3, B3;
  };
  struct Countdown {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void OnLogin(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnBetting(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnDealing(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnState(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnChangeShoe(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnDealerChange(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnRoad(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnResult(const rg_BaiJiaLeXiaoXiJieXi& m);
  void OnCancel(const rg_BaiJiaLeXiaoXiJieXi& m);

  void WaitForLiveVideo();
  void SetBettingClosed(bool closed);
  // The game's row stays unwritten from here (e.g. `previous` closed); a retry of it ends.
  void CloseGameRow(const std::string& game);
  // The body of the thread that writes the row of a game whose betting opened while the
  // database did not answer, once it answers, while the game's window is still open.
  void RetryOpenGame(const std::string& game, int64_t deadline, std::stop_token stop);
  void ClearCurrentGame();
  void StartCountdown(int64_t deadline);
  void StopCountdowns();
  void RemoveLeftoverPicture(const std::string& game);
  // A Result for a game other than the current one: settles it when it is an earlier game
  // with a result not yet in; never changes the current game.
  void OnEarlierResult(const rg_BaiJiaLeXiaoXiJieXi& m);

  void PostResultPhoto(const std::string& game, const std::string& pattern, bool three_cards);
  // Queues a table message (announcement, video, photo) for the group.
  // Queues the video of the [media] setting `key` (e.g. "opening_video_id"); an empty id
  // is not sent (Telegram refuses it), and the first time that is said once in the log.
  void SendTableVideo(const char* key, const std::string& id, const std::string& game = "");
  void SendTable(telegram::OutboundKind kind, std::function<std::string(telegram::rg_bot8&)> send,
                 const std::string& game = "");

  base::RuntimeState& state_;  // the betting window is written here only
  const base::MessageTexts& texts_;
  const base::Settings& settings_;
  base::OperatorLog& log_;
  telegram::OutboundQueue& outbound_;
  store::Catalogue& catalogue_;
  settlement::Settlement& settlement_;
  std::function<int32_t()> reload_side_limit_;
  std::function<void(bool)> set_feed_command_enabled_;
  std::string picture_dir_;
  LifecycleClock& clock_;

  Cards cards_;  // feed event thread only

  std::stop_source shutdown_;
  std::mutex empty_media_mutex_;
  std::vector<std::string> empty_media_logged_;  // guarded by empty_media_mutex_
  // Orders a late write of a game's open row with the game's close: a game closed first is
  // never opened afterwards. Held across the row's write (the feed thread waits meanwhile).
  std::mutex open_mutex_;
  std::string open_pending_;  // guarded by open_mutex_: the game whose open row is owed
  std::mutex countdowns_mutex_;
  // guarded by countdowns_mutex_; also the threads of RetryOpenGame, stopped alike
  std::vector<Countdown> countdowns_;
  bool shut_down_ = false;  // guarded by countdowns_mutex_
};

}  // namespace tablebot::feed
