#include "host/services.h"

#include "base/text_tools.h"

namespace tablebot::host {

Services::Services(const Settings& settings, OperatorLog& log, store::Database& database,
                   platform::HttpsServer& server, telegram::WebhookIntake& intake,
                   telegram::HandoffQueue& handoff, telegram::Poller& poller,
                   feed::FeedClient& feed)
    : settings_(settings),
      log_(log),
      database_(database),
      server_(server),
      handoff_(handoff),
      poller_(poller),
      feed_(feed) {
  server_.SetHandlers([&intake](const platform::WebRequest& req,
                                platform::WebResponse& res) { intake.HandleWebhookGet(req, res); },
                      [&intake](const platform::WebRequest& req, platform::WebResponse& res) {
                        intake.HandleWebhookPost(req, res);
                      },
                      [&intake](const platform::WebRequest& req, platform::WebResponse& res) {
                        return intake.CheckWebhookPostHead(req, res);
                      });
}

bool Services::StartWebhookServer() {
  if (settings_.webhook.secret_token.empty()) {
    log_.AppendLog(base::LogLevel::kError,
                   "webhook server not started: webhook.secret_token "
                   "(TABLEBOT_WEBHOOK_SECRET_TOKEN) is empty");
    return false;
  }
  const base::WebhookSettings& w = settings_.webhook;
  return server_.Start(platform::ServerOptions{.listen_address = w.listen_address,
                                               .port = w.port,
                                               .cert_file = w.cert_file,
                                               .key_file = w.key_file,
                                               .static_dir = w.static_dir,
                                               .worker_threads = w.worker_threads,
                                               .allow_networks = w.allow_networks,
                                               .connections_per_address = w.connections_per_address,
                                               .max_connections = w.server_connections,
                                               .head_seconds = w.head_timeout_seconds,
                                               .body_seconds = w.body_timeout_seconds,
                                               .idle_seconds = w.idle_timeout_seconds});
}

bool Services::StopWebhookServer() { return server_.Stop(); }

bool Services::StartPolling() { return poller_.StartPolling(); }

void Services::ConnectFeed() { feed_.ConnectFeed(); }

void Services::SetLifecycleShutdown(std::function<void()> shutdown) {
  std::lock_guard lock(mutex_);
  lifecycle_shutdown_ = std::move(shutdown);
}

void Services::SetOutboundShutdown(std::function<void(Deadline)> shutdown) {
  std::lock_guard lock(mutex_);
  outbound_shutdown_ = std::move(shutdown);
}

void Services::SetCancelRequests(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  cancel_requests_ = std::move(cancel);
}

void Services::ShutdownServices() {
  const Deadline deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  std::function<void()> lifecycle_shutdown;
  std::function<void(Deadline)> outbound_shutdown;
  std::function<void()> cancel_requests;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    lifecycle_shutdown = lifecycle_shutdown_;
    outbound_shutdown = outbound_shutdown_;
    cancel_requests = cancel_requests_;
  }
  // A long poll or a button answer waiting on a silent Bot API would hold its join.
  if (cancel_requests) cancel_requests();
  server_.Stop();
  poller_.Stop();
  // The queued bets were answered "ok" to Telegram: they run while time allows, leaving the
  // group's messages a moment of the limit to go out.
  for (const telegram::IncomingBet& bet : handoff_.Stop(deadline - std::chrono::seconds(1))) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "shutdown: bet not booked, no time left: member " + bet.member_id + " (" +
                       base::ForLogLine(bet.member_name, 40) + "), game " + bet.game_number +
                       ", message " + bet.message_id + ", \"" + base::ForLogLine(bet.text) + "\"");
  }
  if (lifecycle_shutdown) lifecycle_shutdown();
  feed_.Close();
  feed_.Stop();
  if (outbound_shutdown) outbound_shutdown(deadline);
  database_.ClosePool();
}

}  // namespace tablebot::host
