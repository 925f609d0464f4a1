#include "telegram/polling.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/text_tools.h"
#include "telegram/encoding.h"
#include "telegram/webhook_intake.h"

namespace tablebot::telegram {

Poller::Poller(const base::Settings& settings, base::RuntimeState& state,
               const base::MessageTexts& texts, base::OperatorLog& log, BotApi& bot,
               OutboundQueue& outbound, BetSink& bets, ButtonSink* buttons)
    : state_(state),
      texts_(texts),
      log_(log),
      bot_(bot),
      outbound_(outbound),
      bets_(bets),
      buttons_(buttons),
      group_chat_id_(ParseChatId(settings.telegram.group_chat_id)),
      bot_username_(settings.telegram.bot_username),
      poll_timeout_seconds_(std::max(0, settings.behaviour.poll_timeout_seconds)),
      poll_pause_ms_(std::max(1, settings.behaviour.poll_pause_ms)),
      worker_(
          std::chrono::milliseconds(poll_pause_ms_),
          base::PeriodicWorker::PacingBody([this](std::stop_token) { return PollUnlessFenced(); }),
          base::PeriodicWorker::FirstRun::kAtStart) {}

Poller::~Poller() { Stop(); }

bool Poller::StartPolling() {
  std::lock_guard lock(mutex_);
  if (worker_.Running()) return false;
  // Set before the thread exists, so that its first test already sees 1.
  active_.store(true);
  try {
    worker_.Start();
  } catch (const std::system_error& e) {
    active_.store(false);
    log_.AppendLog(base::LogLevel::kError, std::string("poll: no thread could be started (") +
                                               e.what() +
                                               "); the machine is out of threads or memory");
    return false;
  }
  return true;
}

void Poller::Stop() {
  active_.store(false);
  worker_.Stop();
}

bool Poller::Running() const { return worker_.Running(); }

UpdateRecord Poller::LastRecord() const {
  std::lock_guard lock(mutex_);
  return last_;
}

base::PeriodicWorker::Next Poller::PollUnlessFenced() {
  if (!active_.load()) return base::PeriodicWorker::Next::End();
  if (fence_ != nullptr && !fence_->Serving()) return Pause();
  return PollOnce();
}

base::PeriodicWorker::Next Poller::PollOnce() {
  {
    std::lock_guard lock(mutex_);
    if (last_.update_id == 0) offset_.store(-1);
  }
  const auto asked = std::chrono::steady_clock::now();
  const std::string text = bot_.GetNextUpdate(offset_.load(), poll_timeout_seconds_);
  // Telegram answers an empty long poll only after the time-out; a server that answers
  // at once, or a failed request, must not turn the loop into a spin.
  auto pause_unless_long_polled = [&] {
    if (poll_timeout_seconds_ == 0 ||
        std::chrono::steady_clock::now() - asked < std::chrono::seconds(poll_timeout_seconds_)) {
      return Pause();
    }
    return base::PeriodicWorker::Next::After(std::chrono::milliseconds(0));
  };

  if (text == kEmptyPollResult) return pause_unless_long_polled();

  const UpdateRecord update = DecodePolledUpdate(text);
  {
    std::lock_guard lock(mutex_);
    last_ = update;
  }
  offset_.store(update.update_id + 1);
  if (!ResponseOk(text)) return Pause();                         // no answer or an error answer
  if (update.update_id == 0) return pause_unless_long_polled();  // an empty result, spelt otherwise
  Dispatch(update);
  return base::PeriodicWorker::Next::After(std::chrono::milliseconds(0));
}

void Poller::Dispatch(const UpdateRecord& update) {
  if (update.is_callback) {
    PassButtonPress(update, buttons_);
    return;
  }
  if (PassStaffMessage(update, staff_gate_, staff_desk_)) return;
  if (group_chat_id_ == 0 || update.chat_id != group_chat_id_ || update.is_callback) return;
  if (PassRoadsRequest(update, buttons_)) return;

  const std::string message_id = std::to_string(update.message_id);
  // One snapshot: the game the bet is taken for is the one whose window admitted it.
  const std::shared_ptr<const core::BettingWindow> window = state_.window.Get();
  IncomingBet bet{update.text, std::to_string(update.from_id), message_id, update.from_first_name,
                  window->game};
  bet.received_at = std::chrono::steady_clock::now();
  const core::WindowPlace place = core::PlaceInWindow(*window, update.date);
  if (place != core::WindowPlace::kInside && LooksLikeBet(update.text)) {
    // Logged and counted; answered unless typed before this window opened (a backlog).
    bets_.RefuseOutsideWindow(bet, place, place != core::WindowPlace::kBeforeOpening);
    return;
  }
  if (place == core::WindowPlace::kBeforeOpening) return;  // backlog chat: nothing to say
  if (place != core::WindowPlace::kInside) {
    outbound_.Enqueue(OutboundMessage{
        .kind = OutboundKind::kRefusal,
        .send = [text = texts_.closed_refusal,
                 message_id](BotApi& bot) { return bot.SendReplyEncoded(text, message_id); },
        .game = window->game,
        .member_id = std::to_string(update.from_id),
        .member_name = update.from_first_name,
        .reply_id = message_id,
        .merge_text = base::UrlDecodeText(texts_.closed_refusal)});
    return;
  }
  if (update.reply_to_message_id == window->announcement_message_id &&
      update.reply_to_from_is_bot && !bot_username_.empty() &&
      update.reply_to_from_username == bot_username_ && !update.text.empty()) {
    // The reply keyboard's buttons start with a side emoji (two UTF-16 units).
    bet.text = base::DropUtf16Units(update.text, 2);
    bets_.HandleReplyBet(bet);
    return;
  }
  bets_.HandleBetMessage(bet);
}

}  // namespace tablebot::telegram
