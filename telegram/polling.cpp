#include "telegram/polling.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/text_tools.h"
#include "telegram/encoding.h"
#include "telegram/webhook_intake.h"

namespace tablebot::telegram {

Poller::Poller(const base::Settings& settings, base::SharedState& state, base::OperatorLog& log,
               rg_bot8& bot, betting::BetHandler& bets)
    : state_(state),
      log_(log),
      bot_(bot),
      bets_(bets),
      group_chat_id_(ParseChatId(settings.telegram.group_chat_id)),
      bot_username_(settings.telegram.bot_username),
      poll_timeout_seconds_(std::max(0, settings.behaviour.poll_timeout_seconds)),
      poll_pause_ms_(std::max(1, settings.behaviour.poll_pause_ms)) {}

Poller::~Poller() { Stop(); }

bool Poller::StartPolling() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  // Set before the thread exists, so that its first test already sees 1.
  state_.PollingActive.store(1);
  try {
    thread_ = std::jthread([this](std::stop_token stop) { PollUpdates(stop); });
  } catch (const std::system_error&) {
    state_.PollingActive.store(0);
    return false;
  }
  return true;
}

void Poller::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  state_.PollingActive.store(0);
  if (thread.joinable()) {
    thread.request_stop();
    pause_wake_.notify_all();
    thread.join();
  }
}

bool Poller::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

rg_JianTingXiaoXiLei3 Poller::LastRecord() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Poller::PollUpdates(std::stop_token stop) {
  while (state_.PollingActive.load() == 1 && !stop.stop_requested()) PollOnce(stop);
}

void Poller::Pause(std::stop_token stop, int milliseconds) {
  std::unique_lock lock(mutex_);
  pause_wake_.wait_for(lock, stop, std::chrono::milliseconds(milliseconds), [] { return false; });
}

void Poller::PollOnce(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (last_.update_id == 0) state_.UpdateOffset.store(-1);
  }
  const auto asked = std::chrono::steady_clock::now();
  const std::string text = bot_.GetNextUpdate(poll_timeout_seconds_);
  // Telegram answers an empty long poll only after the time-out; a server that answers
  // at once, or a failed request, must not turn the loop into a spin.
  auto pause_unless_long_polled = [&] {
    if (poll_timeout_seconds_ == 0 ||
        std::chrono::steady_clock::now() - asked < std::chrono::seconds(poll_timeout_seconds_)) {
      Pause(stop, poll_pause_ms_);
    }
  };

  if (text == kEmptyPollResult) {
    pause_unless_long_polled();
    return;
  }

  const rg_JianTingXiaoXiLei3 update = DecodePolledUpdate(text);
  {
    std::lock_guard lock(mutex_);
    last_ = update;
  }
  state_.UpdateOffset.store(update.update_id + 1);
  if (!ResponseOk(text)) {
    Pause(stop, poll_pause_ms_);  // no answer or an error answer
    return;
  }
  if (update.update_id == 0) {
    pause_unless_long_polled();  // an empty result in another spelling
    return;
  }
  Dispatch(update);
}

void Poller::Dispatch(const rg_JianTingXiaoXiLei3& update) {
  if (group_chat_id_ == 0 || update.chat_id != group_chat_id_ || update.is_callback) return;

  const std::string message_id = std::to_string(update.message_id);
  const double deadline = state_.BettingDeadline.load();
  if (!(deadline >= static_cast<double>(update.date) && deadline > 0)) {
    bot_.SendReplyEncoded(state_.ClosedRefusalEncoded.Get(), message_id);
    return;
  }
  const std::string member_id = std::to_string(update.from_id);
  if (update.reply_to_message_id == state_.AnnouncementMessageId.load() &&
      update.reply_to_from_is_bot && !bot_username_.empty() &&
      update.reply_to_from_username == bot_username_ && !update.text.empty()) {
    // The reply keyboard's buttons start with a side emoji (two UTF-16 units).
    bets_.HandleReplyBet(base::DropUtf16Units(update.text, 2), update.from_first_name, message_id,
                         member_id);
    return;
  }
  bets_.HandleBetMessage(update.text, member_id, message_id, update.from_first_name);
}

}  // namespace tablebot::telegram
