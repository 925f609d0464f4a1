#include "feed/game_lifecycle.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/sides.h"
#include "settlement/result_picture.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"

namespace tablebot::feed {
namespace {

using base::ReplaceAll;
using telegram::ReadSentMessageId;
using telegram::UrlEncodeText;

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

}  // namespace

std::string CancelNotice(const std::string& game) {
  return "<strong>第" + base::EscapeHtml(game) + "局已取消，本局下注已全部退回</strong>";
}

LifecycleClock& SystemLifecycleClock() {
  static SystemClock clock;
  return clock;
}

std::string StateName(int32_t state) {
  switch (state) {
    case 0:
      return "休息中";
    case 1:
      return "请投注";
    case 2:
      return "发牌中";
    case 3:
      return "显示开奖结果";
    case 4:
      return "洗牌中";
    case 7:
      return "荷官退出";
    default:
      return "";
  }
}

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "";
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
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
      clock_(clock) {}

GameLifecycle::~GameLifecycle() { Shutdown(); }

void GameLifecycle::Shutdown() {
  shutdown_.request_stop();
  std::vector<Countdown> stopping;
  {
    std::lock_guard lock(countdowns_mutex_);
    shut_down_ = true;
    stopping.swap(countdowns_);
  }
  for (Countdown& c : stopping) c.thread.request_stop();
  stopping.clear();  // joins each
}

void GameLifecycle::HandleFeedMessage(const rg_BaiJiaLeXiaoXiJieXi& m) {
  const std::string& a = m.action;
  if (a == "Login") {
    OnLogin(m);
  } else if (a == "Betting") {
    OnBetting(m);
  } else if (a == "Dealing") {
    OnDealing(m);
  } else if (a == "state") {
    OnState(m);
  } else if (a == "ChangeShoe") {
    OnChangeShoe(m);
  } else if (a == "DealerChange") {
    OnDealerChange(m);
  } else if (a == "Road") {
    OnRoad(m);
  } else if (a == "Result") {
    OnResult(m);
  } else if (a == "Cancel") {
    OnCancel(m);
  }
  // HallMaintenance, TableMaintenance, PING and unknown actions: nothing.
}

void GameLifecycle::OnLogin(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.msg == kLoginAccepted) {
    if (set_feed_command_enabled_) set_feed_command_enabled_(false);
    state_.window.Update([](base::BettingWindow& w) { w.feed_lost = false; });
    SetBettingClosed(true);
  } else {
    if (set_feed_command_enabled_) set_feed_command_enabled_(true);
  }
}

void GameLifecycle::WaitForLiveVideo() {
  // Blocks the feed thread, as the table's own timing expects: no later message is
  // handled before betting has opened. Bounded, so a missing live-video signal cannot
  // stall the table for good.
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

void GameLifecycle::OnBetting(const rg_BaiJiaLeXiaoXiJieXi& m) {
  WaitForLiveVideo();
  if (shutdown_.stop_requested()) return;
  if (m.state != 1 || m.rId.empty()) return;
  if (!base::IsPlainGameNumber(m.rId)) {
    // It would key rows, name a file and appear in messages: refused where it enters.
    log_.AppendLog(base::LogLevel::kWarn,
                   "feed: betting for game \"" + base::ForLogLine(m.rId) +
                       "\" refused: a game number is 1 to 64 of A-Z a-z 0-9 - _ .");
    return;
  }

  // The previous game's picture, named before this game's row becomes the latest.
  const std::string leftover = catalogue_.LatestGameNumber();
  const std::string previous = state_.window.Get()->game;
  if (!previous.empty() && previous != m.rId) CloseGameRow(previous);
  const int64_t deadline = m.stopTime / 1000;  // truncates toward zero
  bool open_owed = false;
  switch (catalogue_.OpenGame(m.rId)) {
    case store::OpenOutcome::kOpened:
      break;
    case store::OpenOutcome::kAlreadyPlayed:
      // Its bets were closed, settled or refunded: taking more would mix two games' money.
      log_.AppendLog(base::LogLevel::kWarn,
                     "feed: betting for game " + m.rId +
                         " refused: that game was already played (see its record)");
      return;
    case store::OpenOutcome::kFailed:
      log_.AppendLog(base::LogLevel::kError,
                     "database: game " + m.rId +
                         " could not be recorded as open; its bets are refused until it is "
                         "(tried again while its betting is open)");
      open_owed = true;
      break;
  }

  if (reload_side_limit_) reload_side_limit_();
  cards_ = Cards{.game = m.rId};
  const std::shared_ptr<const base::BettingWindow> previous_window = state_.window.Get();
  const int32_t previous_prompt = previous_window->announcement_message_id;
  const uint64_t opening = previous_window->opening + 1;
  // The whole window at once: a bet is never checked against one game's deadline and
  // another game's number. Only this thread replaces the window, so `opening` is unique.
  state_.window.Set(
      base::BettingWindow{.game = m.rId,
                          .opened_at = clock_.Now(),
                          .deadline = deadline,
                          .closed = false,
                          .announcement_message_id = previous_prompt,
                          .opening = opening,
                          .telegram_clock_lead = previous_window->telegram_clock_lead});

  const std::shared_ptr<const base::TableConfig> config = state_.config.Get();
  // The prompt's id arrives with Telegram's answer on the sending thread; until then reply
  // bets are matched against the previous prompt, as they were when the answer failed.
  telegram::OutboundMessage prompt{
      .kind = telegram::OutboundKind::kAnnouncement,
      .send = [keyboard = config->reply_keyboard, text = texts_.please_bet](
                  telegram::rg_bot8& bot) { return bot.SendBetPrompt(keyboard, text); },
      .on_sent =
          // The state and the log outlive the queue's thread; this object need not.
      [&state = state_, &log = log_, opening, previous_prompt](const std::string& answer) {
        const int32_t prompt_id = ReadSentMessageId(answer, previous_prompt);
        const int64_t prompt_date = telegram::ReadSentMessageDate(answer);
        // Only the window this prompt opened: a late answer must not edit a later game's.
        state.window.Update([&](base::BettingWindow& w) {
          if (w.opening != opening) return;
          w.announcement_message_id = prompt_id;
          if (prompt_date > 0) {
            w.prompt_date = prompt_date;
            w.telegram_clock_lead = prompt_date - w.opened_at;
          }
        });
        // Telegram data, shown on request; a refused prompt is logged by the queue.
        if (state.switches.show_telegram_data.load()) log.AppendLog(answer);
      },
      .game = m.rId};
  outbound_.Enqueue(std::move(prompt));

  const std::string deadline_text = LocalTimeText(deadline);
  // The game number comes from the feed and the time text holds blanks: both are encoded
  // so that they reach the group as the same text and can never add a request parameter.
  std::string notice = UrlEncodeText(base::texts::kBettingOpenNotice);
  notice = ReplaceAll(notice, "aaaaaa", kFourFires);
  notice = ReplaceAll(notice, "ssssss", kRedTriangle);
  notice = ReplaceAll(notice, "yyyyyy", UrlEncodeText(m.rId));
  notice = ReplaceAll(notice, "zzzzzz", UrlEncodeText(deadline_text));
  SendTable(
      telegram::OutboundKind::kAnnouncement,
      [notice, keyboard = config->inline_keyboard](telegram::rg_bot8& bot) {
        return bot.SendBettingOpen(notice, keyboard);
      },
      m.rId);
  SendTableVideo("opening_video_id", settings_.media.opening_video_id, m.rId);
  StartCountdown(deadline);
  if (open_owed) {
    {
      std::lock_guard lock(open_mutex_);
      open_pending_ = m.rId;
    }
    std::lock_guard lock(countdowns_mutex_);
    if (!shut_down_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      countdowns_.push_back(Countdown{
          .thread = std::jthread([this, game = m.rId, deadline, done](std::stop_token stop) {
            RetryOpenGame(game, deadline, stop);
            done->store(true);
          }),
          .done = done,
      });
    }
  }
  RemoveLeftoverPicture(leftover);
  state_.video_ready = false;
  state_.skip_video_wait = false;
}

void GameLifecycle::SetBettingClosed(bool closed) {
  state_.window.Update([closed](base::BettingWindow& w) { w.closed = closed; });
  // Closed for good in the database too: a bet still in a queue is refused at booking.
  // Reopening by a later State 1 reopens the window only.
  const std::string game = state_.window.Get()->game;
  if (closed && !game.empty()) CloseGameRow(game);
}

void GameLifecycle::CloseGameRow(const std::string& game) {
  std::lock_guard lock(open_mutex_);
  if (open_pending_ == game) open_pending_.clear();
  catalogue_.CloseGame(game);
}

void GameLifecycle::RetryOpenGame(const std::string& game, int64_t deadline, std::stop_token stop) {
  // Short pauses: until the row is written, a bet that reaches its booking is refused.
  while (clock_.SleepFor(std::chrono::milliseconds(500), stop)) {
    std::lock_guard lock(open_mutex_);
    if (open_pending_ != game) return;  // closed, or another game opened meanwhile
    if (clock_.Now() >= deadline) {
      open_pending_.clear();
      log_.AppendLog(base::LogLevel::kWarn, "database: game " + game +
                                                " was never recorded as open; its betting "
                                                "time ended before the database answered");
      return;
    }
    const store::OpenOutcome outcome = catalogue_.OpenGame(game);
    if (outcome == store::OpenOutcome::kFailed) continue;
    open_pending_.clear();
    if (outcome == store::OpenOutcome::kOpened) {
      log_.AppendLog("database: game " + game + " recorded as open; its bets are taken");
    } else {
      log_.AppendLog(base::LogLevel::kWarn, "database: game " + game +
                                                " was already played (see its record); its "
                                                "bets stay refused");
    }
    return;
  }
}

void GameLifecycle::StartCountdown(int64_t deadline) {
  std::lock_guard lock(countdowns_mutex_);
  if (shut_down_) return;
  // Countdowns of earlier games that have ended are joined here; a running one is left
  // alone (a new game does not cancel it).
  std::erase_if(countdowns_, [](const Countdown& c) { return c.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  countdowns_.push_back(Countdown{
      .thread = std::jthread([this, deadline, done](std::stop_token stop) {
        RunCountdown(deadline, stop);
        done->store(true);
      }),
      .done = done,
  });
}

void GameLifecycle::StopCountdowns() {
  std::lock_guard lock(countdowns_mutex_);
  // Asked, not joined: a countdown in the middle of a send finishes that send and ends.
  for (Countdown& c : countdowns_) c.thread.request_stop();
}

void GameLifecycle::OnFeedLost() {
  // Bets typed until the table is back are told betting is closed, and why in the log.
  state_.window.Update([](base::BettingWindow& w) { w.feed_lost = true; });
  const std::shared_ptr<const base::BettingWindow> window = state_.window.Get();
  StopCountdowns();
  if (window->game.empty() || window->closed) return;
  log_.AppendLog(base::LogLevel::kWarn,
                 "feed lost: betting on game " + window->game +
                     " is closed (the table may not deal it); its bets wait for its result");
  SetBettingClosed(true);
}

void GameLifecycle::RunCountdown(int64_t deadline, std::stop_token stop) {
  if (!clock_.SleepUntil(deadline - 20, stop)) return;
  SendTableVideo("last_call_video_id", settings_.media.last_call_video_id);
  if (!clock_.SleepUntil(deadline, stop)) return;
  SendTableVideo("closing_video_id", settings_.media.closing_video_id);
}

void GameLifecycle::RemoveLeftoverPicture(const std::string& game) {
  if (game.empty()) return;
  // The game number names a file: only a plain name is allowed to reach the path.
  if (!settlement::IsSafeGameFileName(game)) return;
  // Still waiting for its turn in the group's queue: the upload reads the files when it goes.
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

void GameLifecycle::OnDealing(const rg_BaiJiaLeXiaoXiJieXi& m) {
  // No announcement and no state change; the card is kept for the Result step.
  if (m.rId.empty() || m.rId != cards_.game || m.rId != state_.window.Get()->game) return;
  auto keep = [](std::string& held, const std::string& card) {
    if (!card.empty()) held = card;
  };
  keep(cards_.P1, m.P1);
  keep(cards_.B1, m.B1);
  keep(cards_.P2, m.P2);
  keep(cards_.B2, m.B2);
  keep(cards_.P3, m.P3);
  keep(cards_.B3, m.B3);
}

void GameLifecycle::OnState(const rg_BaiJiaLeXiaoXiJieXi& m) {
  switch (m.state) {
    case 1:
      SetBettingClosed(false);
      break;
    case 0:
    case 2:
    case 3:
    case 4:
    case 7:
      SetBettingClosed(true);
      break;
    default:
      break;
  }
}

void GameLifecycle::OnChangeShoe(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.state != 4) return;
  SetBettingClosed(true);
  SendTable(
      telegram::OutboundKind::kAnnouncement,
      [notice = ReplaceAll(UrlEncodeText(base::texts::kShuffleNotice), "aaaaaa", kLoudspeaker)](
          telegram::rg_bot8& bot) { return bot.SendGroupAnnouncement(notice); });
}

void GameLifecycle::OnDealerChange(const rg_BaiJiaLeXiaoXiJieXi& m) {
  // Replaced in this order, so a name holding "phone" or "id" has that part replaced too.
  // The values come from the feed and are encoded, so they reach the group as sent and
  // can never add a request parameter.
  std::string notice = UrlEncodeText(base::texts::kDealerChangeNotice);
  notice = ReplaceAll(notice, "aaaaaa", kLoudspeaker);
  notice = ReplaceAll(notice, "name", UrlEncodeText(base::EscapeHtml(m.dName)));
  notice = ReplaceAll(notice, "phone", UrlEncodeText(base::EscapeHtml(m.phone)));
  notice = ReplaceAll(notice, "id", std::to_string(m.dealerId));
  notice = ReplaceAll(notice, "bbbbbb", UrlEncodeText(StateName(m.state)));
  SendTable(telegram::OutboundKind::kAnnouncement,
            [notice](telegram::rg_bot8& bot) { return bot.SendGroupAnnouncement(notice); });
  SetBettingClosed(true);
}

void GameLifecycle::OnRoad(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.rId.empty() || m.rId != state_.window.Get()->game) return;
  catalogue_.RecordCards(m.rId, m.B1, m.B2, m.B3, m.P1, m.P2, m.P3);
  cards_ =
      Cards{.game = m.rId, .P1 = m.P1, .B1 = m.B1, .P2 = m.P2, .B2 = m.B2, .P3 = m.P3, .B3 = m.B3};
}

void GameLifecycle::ClearCurrentGame() {
  state_.window.Update([](base::BettingWindow& w) { w.game.clear(); });
}

void GameLifecycle::OnResult(const rg_BaiJiaLeXiaoXiJieXi& m) {
  const std::string current = state_.window.Get()->game;
  if (m.rId.empty() || m.result.empty()) {
    log_.AppendLog(base::LogLevel::kWarn, "feed: Result without a game or codes ignored");
    return;
  }
  if (m.rId != current) {
    // Never the current game's business: an earlier game's late result, or a stray one.
    OnEarlierResult(m);
    return;
  }
  {
    // Dealt: a row not yet written stays unwritten (the result names the game's record).
    std::lock_guard lock(open_mutex_);
    if (open_pending_ == current) open_pending_.clear();
  }
  const std::vector<std::string> codes = settlement::ResultCodes(m.result);
  if (const std::string why = settlement::ContradictionIn(codes); !why.empty()) {
    // Paying it would pay sides that cannot win together; the bets stay unpaid for the
    // operator to settle.
    log_.AppendLog(base::LogLevel::kWarn, "result of game " + current + " refused (" +
                                              base::ForLogLine(m.result) + "): " + why +
                                              "; nothing paid, the bets stay open");
    CloseGameRow(current);
    ClearCurrentGame();
    return;
  }
  // Lucky 6 pays 20 when the banker wins with 6 on three cards.
  const bool banker_third_card = cards_.game == current && !cards_.B3.empty();
  const store::ResultRecord record = settlement::ResultRecordOf(m.result, banker_third_card);
  // The announced names make the result photo's key, in the order the feed gives them.
  std::string pattern;
  for (const std::string& code : codes) {
    if (const std::optional<betting::Side> side = betting::SideOfResultCode(code)) {
      pattern += std::string(betting::InfoOf(*side).result_name) + " ";
    }
  }

  const settlement::ResultSettlement settled = settlement_.SettleResult(current, record);
  switch (settled.recorded) {
    case store::RecordOutcome::kRecorded:
    case store::RecordOutcome::kAlreadyRecorded:
      break;
    case store::RecordOutcome::kFailed:
      log_.AppendLog(base::LogLevel::kError,
                     "database: the result of game " + current + " (" + m.result +
                         ") could not be recorded; it is settled once the database answers");
      ClearCurrentGame();
      return;
    case store::RecordOutcome::kCancelled:
    case store::RecordOutcome::kUnknownGame:
      log_.AppendLog(base::LogLevel::kWarn,
                     "result of game " + current + " ignored: the game is cancelled or unknown");
      ClearCurrentGame();
      return;
  }
  const settlement::SettlementSummary& summary = settled.summary;
  log_.AppendLog(pattern);
  log_.AppendLog("settlement: game " + current + " (" + m.result + "): " +
                 std::to_string(summary.paid) + " bets paid, " + std::to_string(summary.credited) +
                 " credited" + (summary.complete ? "" : "; incomplete, will retry"));
  PostResultPhoto(current, pattern, record.lucky_six_three_cards);
  settlement_.PostResultTable(current);
  ClearCurrentGame();
}

void GameLifecycle::OnCancel(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (!base::IsPlainGameNumber(m.rId)) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "feed: Cancel for game \"" + base::ForLogLine(m.rId) + "\" ignored");
    return;
  }
  if (m.rId == state_.window.Get()->game) {
    SetBettingClosed(true);
    ClearCurrentGame();
  }
  CancelGame(m.rId);
}

bool GameLifecycle::CancelGame(const std::string& game) {
  switch (catalogue_.CancelGame(game)) {
    case store::CancelOutcome::kCancelled:
      break;
    case store::CancelOutcome::kAlreadyCancelled:
      log_.AppendLog("cancel of game " + game + ": already cancelled; nothing changes");
      return false;
    case store::CancelOutcome::kHasResult:
      log_.AppendLog(base::LogLevel::kWarn,
                     "cancel of game " + game + " refused: its result is already recorded");
      return false;
    case store::CancelOutcome::kUnknownGame:
      log_.AppendLog(base::LogLevel::kWarn,
                     "cancel of game " + game + " ignored: the game is unknown");
      return false;
    case store::CancelOutcome::kFailed:
      log_.AppendLog(base::LogLevel::kError,
                     "database: game " + game +
                         " could not be cancelled; refund it with the operator's refund command");
      return false;
  }
  const settlement::SettlementSummary summary = settlement_.RefundCancelled(game);
  log_.AppendLog("game " + game + " cancelled: " + std::to_string(summary.paid) +
                 " stakes refunded, " + std::to_string(summary.credited) + " credited" +
                 (summary.complete ? "" : "; incomplete, will retry"));
  SendTable(
      telegram::OutboundKind::kAnnouncement,
      [notice = UrlEncodeText(CancelNotice(game))](telegram::rg_bot8& bot) {
        return bot.SendGroupAnnouncement(notice);
      },
      game);
  return true;
}

void GameLifecycle::OnEarlierResult(const rg_BaiJiaLeXiaoXiJieXi& m) {
  const std::vector<std::string> codes = settlement::ResultCodes(m.result);
  if (const std::string why = settlement::ContradictionIn(codes); !why.empty()) {
    log_.AppendLog(base::LogLevel::kWarn, "result of game " + base::ForLogLine(m.rId) +
                                              " refused (" + base::ForLogLine(m.result) +
                                              "): " + why + "; nothing paid");
    return;
  }
  if (!base::IsPlainGameNumber(m.rId)) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "feed: Result for game \"" + base::ForLogLine(m.rId) + "\" ignored");
    return;
  }
  // The cards of an earlier game are not kept: lucky 6 is paid at its booked odds.
  const settlement::ResultSettlement settled =
      settlement_.SettleResult(m.rId, settlement::ResultRecordOf(m.result, false));
  switch (settled.recorded) {
    case store::RecordOutcome::kRecorded:
      log_.AppendLog("settlement: late result of earlier game " + m.rId + " (" + m.result +
                     "): " + std::to_string(settled.summary.paid) + " bets paid, " +
                     std::to_string(settled.summary.credited) + " credited");
      // The members of that game learn its outcome as after any other result.
      if (settled.summary.complete) settlement_.PostResultTable(m.rId);
      return;
    case store::RecordOutcome::kAlreadyRecorded:
      log_.AppendLog("feed: Result for game " + m.rId + " ignored: its result is already in");
      return;
    case store::RecordOutcome::kCancelled:
    case store::RecordOutcome::kUnknownGame:
      log_.AppendLog(base::LogLevel::kWarn, "feed: Result for game " + base::ForLogLine(m.rId) +
                                                " ignored: the game is unknown or cancelled");
      return;
    case store::RecordOutcome::kFailed:
      log_.AppendLog(base::LogLevel::kError,
                     "database: the result of earlier game " + m.rId +
                         " could not be recorded; it is settled once the database answers");
      return;
  }
}

void GameLifecycle::PostResultPhoto(const std::string& game, const std::string& pattern,
                                    bool three_cards) {
  const std::string key = three_cards ? pattern + "|3" : pattern;
  const auto& photos = settings_.media.result_photo_ids;
  const auto found = photos.find(key);
  if (found == photos.end() || found->second.empty()) {
    log_.AppendLog("没有对应的开奖图片:" + key);
    return;
  }
  SendTable(
      telegram::OutboundKind::kPhoto,
      [photo = found->second](telegram::rg_bot8& bot) { return bot.SendPhotoById(photo); }, game);
}

void GameLifecycle::SendTableVideo(const char* key, const std::string& id,
                                   const std::string& game) {
  if (id.empty()) {
    std::lock_guard lock(empty_media_mutex_);
    if (std::find(empty_media_logged_.begin(), empty_media_logged_.end(), key) ==
        empty_media_logged_.end()) {
      empty_media_logged_.emplace_back(key);
      log_.AppendLog(base::LogLevel::kWarn, std::string("media.") + key +
                                                " is empty: that video is not sent (tablebot "
                                                "--upload-media gives its id)");
    }
    return;
  }
  SendTable(
      telegram::OutboundKind::kVideo,
      [id](telegram::rg_bot8& bot) { return bot.SendVideoById(id); }, game);
}

void GameLifecycle::SendTable(telegram::OutboundKind kind,
                              std::function<std::string(telegram::rg_bot8&)> send,
                              const std::string& game) {
  outbound_.Enqueue(telegram::OutboundMessage{.kind = kind, .send = std::move(send), .game = game});
}

}  // namespace tablebot::feed
