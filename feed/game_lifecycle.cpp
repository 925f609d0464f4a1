#include "feed/game_lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "settlement/result_picture.h"
#include "settlement/road_picture.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"

namespace tablebot::feed {
namespace {

using telegram::ReadSentMessageDate;
using telegram::ReadSentMessageId;

class SystemClock final : public LifecycleClock {
 public:
  int64_t Now() override { return static_cast<int64_t>(std::time(nullptr)); }

  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    return WaitUntil(std::chrono::system_clock::now() + duration, stop);
  }

  bool SleepUntil(int64_t unix_seconds, std::stop_token stop) override {
    // The feed picks the deadline: keep it inside the clock's range (nanoseconds since
    // 1970 overflow in 2262), so a wild stopTime cannot wrap into the past.
    constexpr int64_t kLatest = 9'000'000'000;
    const int64_t at = std::clamp<int64_t>(unix_seconds, 0, kLatest);
    return WaitUntil(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(at)), stop);
  }

 private:
  // A condition-variable wait that nothing notifies but a stop request: no spinning, and a
  // shutdown ends it at once.
  static bool WaitUntil(std::chrono::system_clock::time_point until, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

// The [media] setting of a table video, and its key in the log.
struct VideoSetting {
  const char* key;
  const std::string& id;
};

VideoSetting VideoSettingOf(const base::MediaSettings& media, TableVideo video) {
  switch (video) {
    case TableVideo::kOpening:
      return {"opening_video_id", media.opening_video_id};
    case TableVideo::kLastCall:
      return {"last_call_video_id", media.last_call_video_id};
    case TableVideo::kClosing:
      break;
  }
  return {"closing_video_id", media.closing_video_id};
}

}  // namespace

// The runner's queue. A waiting caller holds a ticket that the runner marks done.
struct GameLifecycle::Inbox {
  struct Ticket {
    bool done = false;
    bool cancelled = false;
  };
  struct Item {
    TableEvent event;
    std::shared_ptr<Ticket> ticket;  // null when nobody waits
  };

  // False once the runner has ended: the event is dropped.
  bool Post(TableEvent event, std::shared_ptr<Ticket> ticket) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    items.push_back(Item{.event = std::move(event), .ticket = std::move(ticket)});
    changed.notify_all();
    return true;
  }

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Item> items;  // guarded by mutex
  bool busy = false;       // guarded by mutex: the runner is carrying an event out
  bool closed = false;     // guarded by mutex
};

// Carries out one effect on the runner's thread; see GameLifecycle::Carry.
struct GameLifecycle::EffectCarrier {
  GameLifecycle& l;
  using Outcome = std::optional<TableEvent>;

  Outcome operator()(const OpenGameRow& e) { return l.OpenRow(e); }
  Outcome operator()(const CloseGameRow& e) {
    return Recorded(l.catalogue_.CloseGame(e.game), "the close of game " + e.game);
  }
  Outcome operator()(const ReopenGameRow& e) {
    return Recorded(l.catalogue_.ReopenGame(e.game), "the reopening of game " + e.game);
  }
  Outcome operator()(const RecordCards& e) {
    const Cards& c = e.cards;
    return Recorded(l.catalogue_.RecordCards(c.game, c.B1, c.B2, c.B3, c.P1, c.P2, c.P3),
                    "the cards of game " + c.game);
  }
  // The game's row only records what the table did: the table goes on either way, and the
  // operator learns which change of which game the database did not take.
  Outcome Recorded(const base::Status& done, const std::string& what) {
    if (!done) {
      l.log_.AppendLog(done.error().kind == base::ErrorKind::kRefused ? base::LogLevel::kWarn
                                                                      : base::LogLevel::kError,
                       "database: " + what + " could not be recorded: " + done.error().reason);
    }
    return {};
  }
  Outcome operator()(const feed::Announce& e) {
    l.Announce(e);
    return {};
  }
  Outcome operator()(const SendVideo& e) {
    l.SendTableVideo(e.video, e.game);
    return {};
  }
  Outcome operator()(const StartCountdown& e) {
    l.StartThread(
        [&l = l, deadline = e.deadline](std::stop_token stop) { l.RunCountdown(deadline, stop); },
        false);
    return {};
  }
  Outcome operator()(const feed::StopCountdowns&) {
    l.StopCountdowns();
    return {};
  }
  Outcome operator()(const StartOpenRetry& e) {
    l.StartThread([&l = l, game = e.game](std::stop_token stop) { l.RetryOpenGame(game, stop); },
                  true);
    return {};
  }
  Outcome operator()(const StopOpenRetry&) {
    std::lock_guard lock(l.threads_mutex_);
    l.open_retry_stop_.request_stop();
    return {};
  }
  Outcome operator()(const SettleGame& e) { return l.Settle(e); }
  Outcome operator()(const CancelGameRow& e) { return l.Cancel(e); }
  Outcome operator()(const feed::PostResultPhoto& e) {
    l.PostResultPhoto(e.game, e.key);
    return {};
  }
  Outcome operator()(const PostResultTable& e) {
    l.settlement_.PostResultTable(e.game);
    return {};
  }
  Outcome operator()(const feed::RemoveLeftoverPicture& e) {
    l.RemoveLeftoverPicture(e.game);
    return {};
  }
  Outcome operator()(const LogLine& e) {
    l.log_.AppendLog(e.level, e.line);
    return {};
  }
  Outcome operator()(const EnableFeedCommand& e) {
    if (l.set_feed_command_enabled_) l.set_feed_command_enabled_(e.enabled);
    return {};
  }
  Outcome operator()(const feed::ReloadSideLimit&) {
    if (l.reload_side_limit_) l.reload_side_limit_();
    return {};
  }
  Outcome operator()(const feed::StartShoe&) {
    l.StartShoe();
    return {};
  }
  Outcome operator()(const feed::PostRoadPicture& e) {
    l.PostRoadPicture(e.game);
    return {};
  }
  Outcome operator()(const VideoSignalUsed&) {
    l.state_.video_ready = false;
    l.state_.skip_video_wait = false;
    return {};
  }
};

std::string CancelNotice(const std::string& game) { return base::CancelNoticeText(game); }

LifecycleClock& SystemLifecycleClock() {
  static SystemClock clock;
  return clock;
}

GameLifecycle::GameLifecycle(base::RuntimeState& state, const base::MessageTexts& texts,
                             const base::Settings& settings, base::OperatorLog& log,
                             telegram::OutboundQueue& outbound, store::Catalogue& catalogue,
                             settlement::Settlement& settlement,
                             std::function<int32_t()> reload_side_limit,
                             std::function<void(bool)> set_feed_command_enabled,
                             std::string picture_dir, LifecycleClock& clock)
    : state_(state),
      texts_(texts),
      settings_(settings),
      log_(log),
      outbound_(outbound),
      catalogue_(catalogue),
      settlement_(settlement),
      reload_side_limit_(std::move(reload_side_limit)),
      set_feed_command_enabled_(std::move(set_feed_command_enabled)),
      picture_dir_(std::move(picture_dir)),
      clock_(clock),
      // Settings refuse an unknown zone at load; one that slips through shows the machine's.
      group_clock_(
          base::GroupClock::ForZone(settings.behaviour.time_zone).value_or(base::GroupClock())),
      inbox_(std::make_shared<Inbox>()),
      runner_([this](std::stop_token stop) { RunEvents(stop); }) {}

GameLifecycle::~GameLifecycle() { Shutdown(); }

void GameLifecycle::Shutdown() {
  std::lock_guard once(shutdown_mutex_);
  shutdown_.request_stop();  // a live-video wait ends
  std::vector<Countdown> stopping;
  {
    std::lock_guard lock(threads_mutex_);
    threads_closed_ = true;
    stopping.swap(threads_);
  }
  for (Countdown& c : stopping) c.thread.request_stop();
  // The runner finishes the effect in hand; a caller waiting for a dropped event returns.
  if (runner_.joinable()) {
    runner_.request_stop();
    runner_.join();
  }
  stopping.clear();  // joins each
}

void GameLifecycle::HandleFeedMessage(const FeedMessage& m) {
  // Blocks the feed thread before a betting opening, as the table's own timing expects:
  // no later message is handled before betting has opened.
  if (m.action == "Betting") WaitForLiveVideo();
  if (shutdown_.stop_requested()) return;
  Submit(FeedMessageArrived{m}, true);
}

void GameLifecycle::OnFeedLost() { Submit(FeedLost{}, true); }

bool GameLifecycle::CancelGame(const std::string& game) { return Submit(RefundWord{game}, true); }

bool GameLifecycle::Submit(TableEvent event, bool wait) {
  std::shared_ptr<Inbox::Ticket> ticket = wait ? std::make_shared<Inbox::Ticket>() : nullptr;
  if (!inbox_->Post(std::move(event), ticket) || !ticket) return false;
  std::unique_lock lock(inbox_->mutex);
  inbox_->changed.wait(lock, [&] { return ticket->done; });
  return ticket->cancelled;
}

bool GameLifecycle::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(inbox_->mutex);
  return inbox_->changed.wait_for(lock, limit,
                                  [&] { return inbox_->items.empty() && !inbox_->busy; });
}

void GameLifecycle::RunEvents(std::stop_token stop) {
  Inbox& inbox = *inbox_;
  std::unique_lock lock(inbox.mutex);
  // Stopped, the loop ends even with events waiting: they are dropped below.
  while (inbox.changed.wait(lock, stop, [&] { return !inbox.items.empty(); }) &&
         !stop.stop_requested()) {
    Inbox::Item item = std::move(inbox.items.front());
    inbox.items.pop_front();
    inbox.busy = true;
    lock.unlock();
    cancelled_ = false;
    Apply(item.event);
    lock.lock();
    inbox.busy = false;
    if (item.ticket) *item.ticket = Inbox::Ticket{.done = true, .cancelled = cancelled_};
    inbox.changed.notify_all();
  }
  // Stopped: what was not applied is dropped, and whoever waits for it is let go.
  inbox.closed = true;
  for (Inbox::Item& item : inbox.items) {
    if (item.ticket) item.ticket->done = true;
  }
  inbox.items.clear();
  inbox.changed.notify_all();
}

void GameLifecycle::Apply(const TableEvent& event) {
  // The window as published: this thread is its only writer in the running program.
  table_.window = *state_.window.Get();
  TableStep step = Advance(std::move(table_), event);
  table_ = std::move(step.state);
  if (!(table_.window == *state_.window.Get())) state_.window.Set(table_.window);
  for (const TableEffect& effect : step.effects) {
    if (std::optional<TableEvent> outcome = Carry(effect)) Apply(*outcome);
  }
}

std::optional<TableEvent> GameLifecycle::Carry(const TableEffect& effect) {
  return std::visit(EffectCarrier{*this}, effect);
}

void GameLifecycle::WaitForLiveVideo() {
  // Bounded, so a missing live-video signal cannot stall the table for good.
  const int limit = settings_.behaviour.video_wait_seconds;
  int waited = 0;
  while (!state_.video_ready.load() && !state_.skip_video_wait.load()) {
    if (limit >= 0 && waited >= limit) {
      log_.AppendLog(base::LogLevel::kWarn,
                     "直播信号等待超过" + std::to_string(limit) + "秒,不再等待");
      break;
    }
    if (!clock_.SleepFor(std::chrono::seconds(1), shutdown_.get_token())) break;
    ++waited;
  }
  log_.AppendLog("本局等待:" + std::to_string(waited) + "秒");
}

GameRowOpened GameLifecycle::OpenRow(const OpenGameRow& open) {
  // The previous game's picture, named before this game's row becomes the latest.
  std::string leftover = open.retry ? "" : catalogue_.LatestGameNumber();
  const store::OpenOutcome outcome = catalogue_.OpenGame(open.game);
  return GameRowOpened{.game = open.game,
                       .deadline = open.deadline,
                       .retry = open.retry,
                       .outcome = outcome,
                       .leftover = std::move(leftover),
                       .now = clock_.Now(),
                       .closing_time = group_clock_.LocalTimeText(open.deadline)};
}

ResultSettled GameLifecycle::Settle(const SettleGame& settle) {
  return ResultSettled{.game = settle.game,
                       .codes = settle.record.codes,
                       .pattern = settle.pattern,
                       .three_cards = settle.record.lucky_six_three_cards,
                       .earlier = settle.earlier,
                       .settled = settlement_.SettleResult(settle.game, settle.record)};
}

GameCancelled GameLifecycle::Cancel(const CancelGameRow& cancel) {
  GameCancelled cancelled{.game = cancel.game, .outcome = catalogue_.CancelGame(cancel.game)};
  cancelled_ = cancelled.outcome == store::CancelOutcome::kCancelled;
  if (cancelled_) cancelled.refunded = settlement_.RefundCancelled(cancel.game);
  return cancelled;
}

void GameLifecycle::Announce(const feed::Announce& a) {
  const std::shared_ptr<const base::TableConfig> config = state_.config.Get();
  switch (a.kind) {
    case AnnouncementKind::kBetPrompt:
      break;
    case AnnouncementKind::kBettingOpen:
      SendTable(
          telegram::OutboundKind::kAnnouncement,
          [notice = a.text, keyboard = config->inline_keyboard](telegram::BotApi& bot) {
            return bot.SendBettingOpen(notice, keyboard);
          },
          a.game);
      return;
    case AnnouncementKind::kNotice:
      SendTable(
          telegram::OutboundKind::kAnnouncement,
          [notice = a.text](telegram::BotApi& bot) { return bot.SendGroupAnnouncement(notice); },
          a.game);
      return;
  }
  // The prompt's id (for reply bets) and date (the window's opening on Telegram's clock)
  // come with Telegram's answer, on the sending thread: posted to the runner like any event.
  outbound_.Enqueue(telegram::OutboundMessage{
      .kind = telegram::OutboundKind::kAnnouncement,
      .send = [keyboard = config->reply_keyboard, text = texts_.please_bet](
                  telegram::BotApi& bot) { return bot.SendBetPrompt(keyboard, text); },
      // The inbox, the state and the log outlive the queue's thread; this object need not.
      .on_sent =
          [inbox = inbox_, &state = state_, &log = log_, a](const std::string& answer) {
            inbox->Post(PromptSent{.game = a.game,
                                   .opening = a.opening,
                                   .message_id = ReadSentMessageId(answer, a.previous_prompt),
                                   .telegram_date = ReadSentMessageDate(answer)},
                        nullptr);
            // Telegram data, shown on request; a refused prompt is logged by the queue.
            if (state.switches.show_telegram_data.load()) log.AppendLog(answer);
          },
      .game = a.game});
}

void GameLifecycle::StartThread(std::function<void(std::stop_token)> body, bool open_retry) {
  std::lock_guard lock(threads_mutex_);
  if (threads_closed_) return;
  // Threads that have ended are joined here; a running countdown is left alone (a new game
  // does not cancel it).
  std::erase_if(threads_, [](const Countdown& c) { return c.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Countdown{
      .thread = std::jthread([body = std::move(body), done](std::stop_token stop) {
        body(stop);
        done->store(true);
      }),
      .done = done,
  });
  if (open_retry) {
    open_retry_stop_.request_stop();  // one game's row is owed at a time
    open_retry_stop_ = threads_.back().thread.get_stop_source();
  }
}

void GameLifecycle::StopCountdowns() {
  std::lock_guard lock(threads_mutex_);
  // Asked, not joined: this may be the runner's thread, and a countdown may be posting.
  for (Countdown& c : threads_) c.thread.request_stop();
}

void GameLifecycle::RunCountdown(int64_t deadline, std::stop_token stop) {
  if (!clock_.SleepUntil(deadline - 20, stop)) return;
  Submit(DeadlineReached{.deadline = deadline, .moment = CountdownMoment::kLastCall}, false);
  if (!clock_.SleepUntil(deadline, stop)) return;
  Submit(DeadlineReached{.deadline = deadline, .moment = CountdownMoment::kClosing}, false);
}

void GameLifecycle::RetryOpenGame(const std::string& game, std::stop_token stop) {
  // Short pauses: until the row is written, a bet that reaches its booking is refused.
  // Each attempt is carried out before the next is due, so a slow database queues none.
  while (clock_.SleepFor(std::chrono::milliseconds(500), stop)) {
    Submit(OpenRetryDue{.game = game, .now = clock_.Now()}, true);
  }
}

void GameLifecycle::RemoveLeftoverPicture(const std::string& game) {
  if (game.empty()) return;
  // The game number names a file: only a plain name is allowed to reach the path.
  if (!settlement::IsSafeGameFileName(game)) return;
  // Still waiting for its turn in the group's queue: the drawing writes the files and the
  // upload reads them when it goes.
  if (outbound_.Holds(telegram::OutboundKind::kPicture, game)) return;
  const std::string first = (std::filesystem::path(picture_dir_) / (game + ".png")).string();
  std::error_code error;
  // A long table's later pages too: each page is deleted once accepted, so a refused
  // later page can be left without the first.
  for (int page = 2; std::filesystem::remove(settlement::ResultPagePath(first, page), error);
       ++page) {
  }
  if (!std::filesystem::is_regular_file(first, error)) return;
  log_.AppendLog(kPictureFoundLog);
  if (std::filesystem::remove(first, error)) log_.AppendLog(kPictureDeletedLog);
}

void GameLifecycle::PostResultPhoto(const std::string& game, const std::string& key) {
  const auto& photos = settings_.media.result_photo_ids;
  const auto found = photos.find(key);
  if (found == photos.end() || found->second.empty()) {
    log_.AppendLog("没有对应的开奖图片:" + key);
    return;
  }
  SendTable(
      telegram::OutboundKind::kPhoto,
      [photo = found->second](telegram::BotApi& bot) { return bot.SendPhotoById(photo); }, game);
}

void GameLifecycle::StartShoe() {
  const base::Outcome<int64_t> shoe = catalogue_.StartShoe();
  if (!shoe) {
    // The next games then join the previous shoe's roads; the money is not touched.
    log_.AppendLog(base::LogLevel::kError,
                   "database: the new shoe could not be recorded: " + shoe.error().reason);
    return;
  }
  log_.AppendLog("feed: shuffle; shoe " + std::to_string(*shoe) + " is dealt next");
}

void GameLifecycle::PostRoadPicture(const std::string& game) {
  if (settings_.behaviour.road_picture == 0) return;
  const base::Outcome<int64_t> shoe = catalogue_.ShoeOfGame(game);
  if (!shoe) {
    log_.AppendLog(base::LogLevel::kError, "road picture: the shoe of game " + game +
                                               " could not be read: " + shoe.error().reason);
    return;
  }
  if (*shoe == 0) return;  // a game from before shoes were recorded
  settlement::PublishRoadPicture(*shoe, catalogue_, settings_, outbound_, log_);
}

void GameLifecycle::SendTableVideo(TableVideo video, const std::string& game) {
  const VideoSetting setting = VideoSettingOf(settings_.media, video);
  if (setting.id.empty()) {
    if (std::find(empty_media_logged_.begin(), empty_media_logged_.end(), setting.key) ==
        empty_media_logged_.end()) {
      empty_media_logged_.emplace_back(setting.key);
      log_.AppendLog(base::LogLevel::kWarn, std::string("media.") + setting.key +
                                                " is empty: that video is not sent (tablebot "
                                                "--upload-media gives its id)");
    }
    return;
  }
  SendTable(
      telegram::OutboundKind::kVideo,
      [id = setting.id](telegram::BotApi& bot) { return bot.SendVideoById(id); }, game);
}

void GameLifecycle::SendTable(telegram::OutboundKind kind,
                              std::function<std::string(telegram::BotApi&)> send,
                              const std::string& game) {
  outbound_.Enqueue(telegram::OutboundMessage{.kind = kind, .send = std::move(send), .game = game});
}

}  // namespace tablebot::feed
