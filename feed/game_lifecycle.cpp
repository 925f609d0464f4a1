#include "feed/game_lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <utility>

#include "host/message_texts.h"
#include "host/text_tools.h"
#include "settlement/result_picture.h"
#include "telegram/encoding.h"
#include "telegram/send_retry.h"

namespace tablebot::feed {
namespace {

using host::ReplaceAll;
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

// The bet confirmation header for one game, before encoding.
std::string ConfirmationHeader(const std::string& game) {
  return std::string("<strong>") + host::texts::kConfirmationSuccess + "</strong>" + "<strong>" +
         "第" + game + "局" + "</strong>" + "\r\n" + "下注内容 " + "\r\n" + "------------ ";
}

}  // namespace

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

GameLifecycle::GameLifecycle(host::SharedState& state, const host::Settings& settings,
                             host::OperatorLog& log, telegram::rg_bot8& bot,
                             store::Catalogue& catalogue, settlement::Settlement& settlement,
                             std::function<int32_t()> reload_side_limit,
                             std::function<void(bool)> set_feed_command_enabled,
                             std::string picture_dir, LifecycleClock& clock)
    : state_(state),
      settings_(settings),
      log_(log),
      bot_(bot),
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
  }
  // Cancel, HallMaintenance, TableMaintenance, PING and unknown actions: nothing.
}

void GameLifecycle::OnLogin(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.msg == kLoginAccepted) {
    if (set_feed_command_enabled_) set_feed_command_enabled_(false);
    state_.BettingClosed = 1;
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
  while (state_.VideoReady.load() == 0 && state_.WaitOver.load() == 0) {
    if (limit >= 0 && waited >= limit) {
      log_.AppendLog("直播信号等待超过" + std::to_string(limit) + "秒,不再等待");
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

  const int32_t limit = reload_side_limit_ ? reload_side_limit_() : state_.SingleSideLimit.load();
  state_.SingleSideLimit = limit;
  state_.CurrentGameNumber.Set(m.rId);
  cards_ = Cards{.game = m.rId};
  state_.BettingClosed = 0;
  state_.BettingOpenedAt = static_cast<double>(clock_.Now());

  const std::string prompt_response = bot_.SendBetPrompt();
  state_.AnnouncementMessageId =
      ReadSentMessageId(prompt_response, state_.AnnouncementMessageId.load());

  const int64_t deadline = m.stopTime / 1000;  // truncates toward zero
  state_.BettingDeadline = static_cast<double>(deadline);
  const std::string deadline_text = LocalTimeText(deadline);

  // The game number comes from the feed and the time text holds blanks: both are encoded
  // so that they reach the group as the same text and can never add a request parameter.
  std::string notice = UrlEncodeText(host::texts::kBettingOpenNotice);
  notice = ReplaceAll(notice, "aaaaaa", kFourFires);
  notice = ReplaceAll(notice, "ssssss", kRedTriangle);
  notice = ReplaceAll(notice, "yyyyyy", UrlEncodeText(state_.CurrentGameNumber.Get()));
  notice = ReplaceAll(notice, "zzzzzz", UrlEncodeText(deadline_text));
  bot_.SendBettingOpen(notice);

  log_.AppendLog(prompt_response);
  bot_.SendVideoById(settings_.media.opening_video_id);
  state_.BetConfirmationHeader.Set(UrlEncodeText(ConfirmationHeader(m.rId)));
  StartCountdown(deadline);
  RemoveLeftoverPicture();
  state_.VideoReady = 0;
  state_.WaitOver = 0;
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

void GameLifecycle::RunCountdown(int64_t deadline, std::stop_token stop) {
  if (!clock_.SleepUntil(deadline - 20, stop)) return;
  bot_.SendVideoById(settings_.media.last_call_video_id);
  if (!clock_.SleepUntil(deadline, stop)) return;
  bot_.SendVideoById(settings_.media.closing_video_id);
}

void GameLifecycle::RemoveLeftoverPicture() {
  const std::string game = catalogue_.LatestGameNumber();
  if (game.empty()) return;
  // The game number names a file: only a plain name is allowed to reach the path.
  if (!settlement::IsSafeGameFileName(game)) return;
  const std::filesystem::path path = std::filesystem::path(picture_dir_) / (game + ".png");
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  log_.AppendLog(kPictureFoundLog);
  if (std::filesystem::remove(path, error)) log_.AppendLog(kPictureDeletedLog);
}

void GameLifecycle::OnDealing(const rg_BaiJiaLeXiaoXiJieXi& m) {
  // No announcement and no state change; the card is kept for the Result step.
  if (m.rId.empty() || m.rId != cards_.game || m.rId != state_.CurrentGameNumber.Get()) return;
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
      state_.BettingClosed = 0;
      break;
    case 0:
    case 2:
    case 3:
    case 4:
    case 7:
      state_.BettingClosed = 1;
      break;
    default:
      break;
  }
}

void GameLifecycle::OnChangeShoe(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.state != 4) return;
  state_.BettingClosed = 1;
  bot_.SendGroupAnnouncement(
      ReplaceAll(UrlEncodeText(host::texts::kShuffleNotice), "aaaaaa", kLoudspeaker));
}

void GameLifecycle::OnDealerChange(const rg_BaiJiaLeXiaoXiJieXi& m) {
  // Replaced in this order, so a name holding "phone" or "id" has that part replaced too.
  // The values come from the feed and are encoded, so they reach the group as sent and
  // can never add a request parameter.
  std::string notice = UrlEncodeText(host::texts::kDealerChangeNotice);
  notice = ReplaceAll(notice, "aaaaaa", kLoudspeaker);
  notice = ReplaceAll(notice, "name", UrlEncodeText(m.dName));
  notice = ReplaceAll(notice, "phone", UrlEncodeText(m.phone));
  notice = ReplaceAll(notice, "id", std::to_string(m.dealerId));
  notice = ReplaceAll(notice, "bbbbbb", UrlEncodeText(StateName(m.state)));
  bot_.SendGroupAnnouncement(notice);
  state_.BettingClosed = 1;
}

void GameLifecycle::OnRoad(const rg_BaiJiaLeXiaoXiJieXi& m) {
  if (m.rId.empty() || m.rId != state_.CurrentGameNumber.Get()) return;
  catalogue_.InsertGame(m.rId, m.B1, m.B2, m.B3, m.P1, m.P2, m.P3);
  cards_ =
      Cards{.game = m.rId, .P1 = m.P1, .B1 = m.B1, .P2 = m.P2, .B2 = m.B2, .P3 = m.P3, .B3 = m.B3};
}

void GameLifecycle::OnResult(const rg_BaiJiaLeXiaoXiJieXi& m) {
  const std::string current = state_.CurrentGameNumber.Get();
  if (m.result.empty() || m.rId != current || current.empty()) {
    state_.CurrentGameNumber.Set("");
    return;
  }
  // Lucky 6 pays 20 when the banker wins with 6 on three cards.
  const bool banker_third_card = cards_.game == current && !cards_.B3.empty();

  std::string pattern;
  std::string main_side, tie, banker_pair, player_pair, lucky_six;
  size_t from = 0;
  while (from <= m.result.size()) {
    size_t comma = m.result.find(',', from);
    if (comma == std::string::npos) comma = m.result.size();
    const std::string code = m.result.substr(from, comma - from);
    from = comma + 1;
    if (code == "1") {
      pattern += "庄 ";
      main_side = "庄";
      settlement_.SettleSide("庄");
    } else if (code == "2") {
      pattern += "闲 ";
      main_side = "闲";
      settlement_.SettleSide("闲");
    } else if (code == "3") {
      pattern += "和 ";
      tie = "和";
      settlement_.SettleSide("和");
    } else if (code == "4") {
      pattern += "庄对 ";
      banker_pair = "庄对";
      settlement_.SettleSide("庄对");
    } else if (code == "5") {
      pattern += "闲对 ";
      player_pair = "闲对";
      settlement_.SettleSide("闲对");
    } else if (code == "6") {
      pattern += "幸运6 ";
      lucky_six = "幸运6";
      // When the odds could not be raised the bets stay unpaid (settlement has logged
      // it): paid now at the booked odds they could never be corrected.
      if (!banker_third_card || settlement_.RaiseLuckySixOdds()) settlement_.SettleSide("幸运6");
    }
  }

  if (!catalogue_.SetGameSides(main_side, tie, banker_pair, lucky_six, player_pair)) {
    state_.CurrentGameNumber.Set("");
    return;
  }
  log_.AppendLog(pattern);
  PostResultPhoto(pattern, banker_third_card && !lucky_six.empty());
  settlement_.PostResultTable();
  state_.CurrentGameNumber.Set("");
}

void GameLifecycle::PostResultPhoto(const std::string& pattern, bool three_cards) {
  const std::string key = three_cards ? pattern + "|3" : pattern;
  const auto& photos = settings_.media.result_photo_ids;
  const auto found = photos.find(key);
  if (found == photos.end() || found->second.empty()) {
    log_.AppendLog("没有对应的开奖图片:" + key);
    return;
  }
  const std::string& photo = found->second;
  telegram::SendUntilOk(
      shutdown_.get_token(), [&] { return bot_.SendPhotoById(photo); },
      telegram::RetryPolicyFrom(settings_.behaviour), log_, "开奖图片");
}

}  // namespace tablebot::feed
