#include "feed/feed_client.h"

#include <algorithm>

namespace tablebot::feed {
namespace {

using Clock = std::chrono::steady_clock;

std::string SecondsText(std::chrono::milliseconds pause) {
  const auto tenths = (pause.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

}  // namespace

std::chrono::milliseconds ReconnectPause(int attempt, const FeedTiming& timing) {
  std::chrono::milliseconds pause = timing.first_reconnect_pause;
  for (int i = 1; i < attempt && pause < timing.max_reconnect_pause; ++i) pause *= 2;
  return std::min(pause, timing.max_reconnect_pause);
}

FeedClient::FeedClient(base::RuntimeState& state, base::OperatorLog& log, Handler handler,
                       platform::FeedSocketOptions options, std::function<void()> lost,
                       FeedTiming timing, base::Metrics* metrics)
    : state_(state),
      log_(log),
      metrics_(metrics),
      handler_(std::move(handler)),
      lost_(std::move(lost)),
      timing_(timing),
      socket_(platform::FeedSocketEvents{
                  .connected = [this] { OnConnected(); },
                  .closed = [this] { OnClosed(); },
                  .message = [this](const std::string& text) { OnMessage(text); },
              },
              std::move(options)),
      keeper_([this](std::stop_token stop) { KeepConnection(stop); }) {}

FeedClient::~FeedClient() { Stop(); }

void FeedClient::ConnectFeed() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    failed_attempts_ = 0;
    reopen_at_.reset();
    ++changes_;
  }
  wake_.notify_all();
  OpenConfiguredAddress();
}

void FeedClient::OpenConfiguredAddress() {
  std::lock_guard lock(connect_mutex_);
  const std::shared_ptr<const base::TableConfig> config = state_.config.Get();
  std::string address = config->feed_url;
  if (address.empty() || address.back() != '/') {
    address += '/';
    // Kept, so the operator sees the address that was opened.
    state_.config.Update([&](base::TableConfig& c) { c.feed_url = address; });
  }
  const std::string& token = config->feed_token;
  // The token is the connection's only credential; it must never reach the log, whether
  // from an error text or a message that echoes the address.
  if (token != registered_token_) {
    log_.AddSecret(token);
    registered_token_ = token;
  }
  {
    std::lock_guard state_lock(mutex_);
    ++opens_in_flight_;
    opened_address_ = address;
  }
  socket_.Open(address + token);
}

void FeedClient::AddConnectionObserver(ConnectionObserver observer) {
  std::lock_guard lock(observers_mutex_);
  observers_.push_back(std::move(observer));
}

void FeedClient::Notify(ConnectionEvent event) {
  {
    std::lock_guard lock(mutex_);
    event.address = opened_address_;
  }
  std::lock_guard lock(observers_mutex_);
  for (const ConnectionObserver& observer : observers_) observer(event);
}

void FeedClient::SendFeedPing() { socket_.SendText(kFeedPing); }

void FeedClient::Close() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    reopen_at_.reset();
    ++changes_;
  }
  wake_.notify_all();
  socket_.Close();
}

void FeedClient::Stop() {
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
  socket_.Stop();
}

bool FeedClient::IsConnected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void FeedClient::OnConnected() {
  int attempts = 0;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    attempts = failed_attempts_;
    failed_attempts_ = 0;
    reopen_at_.reset();
    next_ping_ = Clock::now() + timing_.ping_interval;
    ++changes_;
  }
  wake_.notify_all();
  if (metrics_ != nullptr) metrics_->SetFeedState(base::FeedState::kConnected);
  log_.AppendLog(kFeedConnectedLog);
  if (attempts > 0) {
    log_.AppendLog("feed: connected again after " + std::to_string(attempts) +
                   (attempts == 1 ? " attempt" : " attempts"));
  }
  Notify({.open = true});
}

void FeedClient::OnClosed() {
  bool was_connected = false;
  bool asked = false;
  int attempt = 0;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lock(mutex_);
    opens_in_flight_ = std::max(0, opens_in_flight_ - 1);
    was_connected = connected_;
    connected_ = false;
    asked = !wanted_;
    // Only the close of the last attempt schedules the next one: an open replaced by a
    // newer one also ends in a close, and must not start a second line of attempts.
    if (wanted_ && opens_in_flight_ == 0 && !reopen_at_) {
      attempt = ++failed_attempts_;
      pause = ReconnectPause(attempt, timing_);
      reopen_at_ = Clock::now() + pause;
    }
    ++changes_;
  }
  wake_.notify_all();
  if (metrics_ != nullptr) {
    metrics_->SetFeedState(attempt > 0 ? base::FeedState::kReconnecting : base::FeedState::kDown);
  }
  log_.AppendLog(asked ? base::LogLevel::kInfo : base::LogLevel::kError,
                 std::string(kFeedClosedLog) + (asked ? kFeedClosedReason : kFeedLostReason));
  if (attempt > 0) {
    log_.AppendLog(base::LogLevel::kWarn, "feed: connection lost; reconnect attempt " +
                                              std::to_string(attempt) + " in " +
                                              SecondsText(pause) + " s");
  }
  if (was_connected && lost_) lost_();
  Notify({.open = false, .asked = asked, .was_open = was_connected});
}

void FeedClient::OnMessage(const std::string& text) {
  if (state_.switches.show_feed_data.load()) log_.AppendLog(std::string(kFeedDataLogPrefix) + text);
  FeedMessage record = DecodeFeedMessage(text);
  if (handler_) handler_(record);
}

void FeedClient::KeepConnection(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    std::optional<Clock::time_point> due = reopen_at_;
    if (connected_ && (!due || next_ping_ < *due)) due = next_ping_;
    const unsigned seen = changes_;
    const auto changed = [&] { return changes_ != seen; };
    if (due) {
      wake_.wait_until(lock, stop, *due, changed);
    } else {
      wake_.wait(lock, stop, changed);
    }
    if (stop.stop_requested()) return;

    const Clock::time_point now = Clock::now();
    if (reopen_at_ && now >= *reopen_at_) {
      reopen_at_.reset();
      if (wanted_ && !connected_ && opens_in_flight_ == 0) {
        lock.unlock();
        if (metrics_ != nullptr) metrics_->FeedReconnect();
        OpenConfiguredAddress();
        lock.lock();
      }
    }
    if (connected_ && now >= next_ping_) {
      next_ping_ = now + timing_.ping_interval;
      lock.unlock();
      SendFeedPing();
      lock.lock();
    }
  }
}

}  // namespace tablebot::feed
