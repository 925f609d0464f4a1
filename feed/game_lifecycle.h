// The game lifecycle: follows the live table through its games. The decisions are the
// table state machine's (feed/table_state_machine.h); this runner feeds it its events and
// carries out its effects: the game rows, the announcements and videos (into the outbound
// queue), settlement, the countdowns, the retry of an open row, leftover pictures. The
// result table and the roads are read here and only queued: they are drawn on the outbound
// queue's sending thread, so the next game's opening never waits for a picture.
//
// Threads. Every event is applied by the runner's own thread, one at a time, in arrival
// order: that thread is the only writer of the betting window. The feed event thread hands
// its messages in and waits for each to be carried out (HandleFeedMessage, OnFeedLost); so
// does the operator's refund (CancelGame). The outbound sender's answer to the betting
// prompt and the countdown and retry threads post their events and never wait. The live-video
// wait before a betting opening runs on the feed event thread, before the message is handed
// in, so that it holds back later feed messages but nothing else. Shutdown (any thread; also
// run by the destructor) ends that wait, lets the runner finish the effect in hand, drops
// the events not yet applied and stops and joins the countdown and retry threads; it must run
// before the feed socket is stopped and before the parts this object uses go away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/group_clock.h"
#include "base/message_texts.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "feed/feed_message.h"
#include "feed/table_state_machine.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"
#include "telegram/outbound_queue.h"

namespace tablebot::feed {

// Operator log lines of this part.
inline constexpr const char* kPictureFoundLog = "已经找到图片文件";
inline constexpr const char* kPictureDeletedLog = "下注图片删除成功";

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

// The group's line for a cancelled game, before encoding.
std::string CancelNotice(const std::string& game);

class GameLifecycle {
 public:
  // `reload_side_limit` resets the single-side limit in force to the configured one
  // (BetHandler::ReloadSideLimit);
  // `set_feed_command_enabled` enables or disables the operator's feed command (Login).
  // `picture_dir` (ending in "/") is where result pictures are written
  // (settlement::PictureDirectory). Every reference must outlive this object. Starts the
  // runner's thread.
  GameLifecycle(base::RuntimeState& state, const base::MessageTexts& texts,
                const base::Settings& settings, base::OperatorLog& log,
                telegram::OutboundQueue& outbound, store::Catalogue& catalogue,
                settlement::Settlement& settlement, std::function<int32_t()> reload_side_limit,
                std::function<void(bool)> set_feed_command_enabled, std::string picture_dir,
                LifecycleClock& clock = SystemLifecycleClock());
  ~GameLifecycle();
  GameLifecycle(const GameLifecycle&) = delete;
  GameLifecycle& operator=(const GameLifecycle&) = delete;

  // One decoded feed message; returns once it is carried out (at once after Shutdown).
  // Feed event thread.
  void HandleFeedMessage(const FeedMessage& message);

  // The feed connection ended: the table may never deal the open game, so its betting
  // closes (window and database) and its countdowns stop. Bets already booked stay and
  // are settled by the game's Result, or refunded by a Cancel or the operator. Feed event
  // thread; returns once carried out.
  void OnFeedLost();

  // Cancels `game` (open or closed) and refunds its stakes, each once, then tells the
  // group in one line. False, with a log line, when there was nothing to cancel (or after
  // Shutdown). The operator's thread; returns once carried out.
  bool CancelGame(const std::string& game);

  // The body of a countdown thread: the last-call moment once the time is at or past
  // deadline - 20 s, the closing moment at the deadline (both at once when it has passed),
  // each posted to the runner.
  void RunCountdown(int64_t deadline, std::stop_token stop = {});

  // True once every event handed in so far has been carried out, within `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Ends every wait, the runner and the countdowns (see the top of this file). Any
  // thread but the runner's; a second caller waits for the first to finish.
  void Shutdown();

 private:
  // The events waiting for the runner. Shared with the prompt's answer callback, which
  // the outbound queue may run after this object is gone: a closed inbox drops them.
  struct Inbox;
  // Carries out each kind of effect; defined with the runner.
  struct EffectCarrier;
  struct Countdown {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Hands `event` to the runner; with `wait`, returns once it is carried out and tells
  // whether a cancel it asked for was done.
  bool Submit(TableEvent event, bool wait);
  void RunEvents(std::stop_token stop);
  // Applies one event and carries out its effects, with the outcome events they give.
  void Apply(const TableEvent& event);
  // Carries out one effect; the outcome event, for an effect that has one.
  std::optional<TableEvent> Carry(const TableEffect& effect);

  void WaitForLiveVideo();
  GameRowOpened OpenRow(const OpenGameRow& open);
  ResultSettled Settle(const SettleGame& settle);
  GameCancelled Cancel(const CancelGameRow& cancel);
  void Announce(const feed::Announce& announce);
  void StartThread(std::function<void(std::stop_token)> body, bool open_retry);
  void StopCountdowns();
  void RetryOpenGame(const std::string& game, std::stop_token stop);
  void RemoveLeftoverPicture(const std::string& game);
  void PostResultPhoto(const std::string& game, const std::string& key);
  // A shuffle: the shoe ends (logged; a database failure leaves the games in the old one).
  void StartShoe();
  // The roads of `game`'s shoe to the group, when behaviour.road_picture is on.
  void PostRoadPicture(const std::string& game);
  // Queues the video of the [media] setting `key` (e.g. "opening_video_id"); an empty id
  // is not sent (Telegram refuses it), and the first time that is said once in the log.
  void SendTableVideo(TableVideo video, const std::string& game);
  void SendTable(telegram::OutboundKind kind, std::function<std::string(telegram::BotApi&)> send,
                 const std::string& game = "");

  base::RuntimeState& state_;  // the betting window is written here only, by the runner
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
  const base::GroupClock group_clock_;  // the times members read (the close of betting)

  // The runner's thread only: what the table machine keeps besides the window.
  TableMachineState table_;
  bool cancelled_ = false;  // the runner's thread: the last cancel it carried out was done
  std::vector<std::string> empty_media_logged_;  // the runner's thread only

  std::stop_source shutdown_;
  std::shared_ptr<Inbox> inbox_;
  std::mutex threads_mutex_;
  // guarded by threads_mutex_: the countdowns and the open-row retry, stopped alike
  std::vector<Countdown> threads_;
  std::stop_source open_retry_stop_;  // guarded by threads_mutex_
  bool threads_closed_ = false;       // guarded by threads_mutex_
  std::mutex shutdown_mutex_;         // held through Shutdown: a second caller waits
  std::jthread runner_;               // last: started once everything above exists
};

}  // namespace tablebot::feed
