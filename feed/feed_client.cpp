#include "feed/feed_client.h"

namespace tablebot::feed {

FeedClient::FeedClient(base::RuntimeState& state, base::OperatorLog& log, Handler handler,
                       platform::FeedSocketOptions options, base::Metrics* metrics)
    : state_(state),
      log_(log),
      metrics_(metrics),
      handler_(std::move(handler)),
      socket_(platform::FeedSocketEvents{
                  .connected =
                      [this] {
                        if (metrics_ != nullptr)
                          metrics_->SetFeedState(base::FeedState::kConnected);
                        log_.AppendLog(kFeedConnectedLog);
                      },
                  .closed =
                      [this] {
                        if (metrics_ != nullptr) metrics_->SetFeedState(base::FeedState::kDown);
                        const bool asked = close_asked_.load();
                        log_.AppendLog(asked ? base::LogLevel::kInfo : base::LogLevel::kError,
                                       std::string(kFeedClosedLog) +
                                           (asked ? kFeedClosedReason : kFeedLostReason));
                      },
                  .message = [this](const std::string& text) { OnMessage(text); },
              },
              std::move(options)) {}

FeedClient::~FeedClient() { Stop(); }

void FeedClient::ConnectFeed() {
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
  close_asked_ = false;
  socket_.Open(address + token);
}

void FeedClient::SendFeedPing() { socket_.SendText(kFeedPing); }

void FeedClient::Close() {
  close_asked_ = true;
  socket_.Close();
}

void FeedClient::Stop() { socket_.Stop(); }

void FeedClient::OnMessage(const std::string& text) {
  if (state_.switches.show_feed_data.load()) log_.AppendLog(std::string(kFeedDataLogPrefix) + text);
  rg_BaiJiaLeXiaoXiJieXi record = DecodeFeedMessage(text);
  if (handler_) handler_(record);
}

}  // namespace tablebot::feed
