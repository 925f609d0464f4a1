#include "host/services.h"

#include "base/text_tools.h"

namespace tablebot::host {

Services::Services(const Settings& settings, OperatorLog& log, ServiceParts parts)
    : settings_(settings), log_(log), parts_(parts) {
  telegram::WebhookIntake& intake = parts_.intake;
  parts_.server.SetHandlers(
      [&intake](const platform::WebRequest& req, platform::WebResponse& res) {
        intake.HandleWebhookGet(req, res);
      },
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
  return parts_.server.Start(
      platform::ServerOptions{.listen_address = w.listen_address,
                              .port = w.port,
                              .tls = w.tls != 0,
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

bool Services::StopWebhookServer() { return parts_.server.Stop(); }

bool Services::StartPolling() { return parts_.poller.StartPolling(); }

void Services::ConnectFeed() { parts_.feed.ConnectFeed(); }

void Services::ShutdownServices() {
  std::call_once(shutdown_once_, [this] { StopInOrder(); });
}

// The stopping order. Each step names the threads it ends; a step runs only once nothing
// before it can still hand it work.
void Services::StopInOrder() {
  const Deadline deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  ServiceParts& p = parts_;
  // 1. Health listener: it reads the pool, the server and the poller stopped below.
  p.health.Stop();
  // 2. Bot API requests but the group's messages, in flight and later: a long poll or a
  //    button answer waiting on a silent Bot API would hold its thread's join.
  p.bot_api_transport.CancelRequests();
  // 3. Webhook workers: no new webhook bets.
  p.server.Stop();
  // 4. Polling thread: no new polled bets.
  p.poller.Stop();
  // 5. Hand-off worker: the queued bets were answered "ok" to Telegram, so they run while
  //    time allows, leaving the group's messages a moment of the limit.
  StopHandoff(deadline - std::chrono::seconds(1));
  // 6. Feed events (the live-video wait is cut, a handler waiting on the lifecycle is let
  //    go), the lifecycle's runner, the countdowns and the open-row retry.
  p.lifecycle.Shutdown();
  // 7. Button answers.
  p.buttons.Stop();
  // The staff desk's worker: its intake stopped above; the word in hand finishes.
  if (p.staff_desk != nullptr) p.staff_desk->Stop();
  // 8. Settlement retry and 9. periodic audit: they write through the pool.
  p.settlement_retry.Stop();
  p.periodic_audit.Stop();
  // 10. Lease renewal; the lease is given back for a standby to take.
  p.lease.Release();
  // 11. Feed I/O and feed event threads.
  p.feed.Close();
  p.feed.Stop();
  // 12. Outbound sender, last of those that send: nothing can queue more now. It sends
  //     what it can within its drain time and the limit, then logs what is left.
  p.outbound.Shutdown(deadline);
  // 13. Answer keeper: marks what the drain delivered and keeps what it gave up, for the
  //     next instance to send.
  p.answers.Stop(deadline);
  // 14. The database pool.
  p.database.ClosePool();
}

void Services::StopHandoff(Deadline deadline) {
  for (const telegram::IncomingBet& bet : parts_.handoff.Stop(deadline)) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "shutdown: bet not booked, no time left: member " + bet.member_id + " (" +
                       base::ForLogLine(bet.member_name, 40) + "), game " + bet.game_number +
                       ", message " + bet.message_id + ", \"" + base::ForLogLine(bet.text) + "\"");
  }
}

}  // namespace tablebot::host
