// Starting and stopping the long-running services: the webhook server, the polling
// thread, the live table feed, and the shutdown that ends them all.
//
// Threads: every operation runs on the operator's thread (the window's, or the headless
// console's main thread). ShutdownServices is idempotent and ends every thread the
// services started before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/operator_log.h"
#include "base/settings.h"
#include "feed/feed_client.h"
#include "platform/https_server.h"
#include "store/database.h"
#include "telegram/handoff_queue.h"
#include "telegram/polling.h"
#include "telegram/webhook_intake.h"

namespace tablebot::host {

using base::OperatorLog;
using base::RuntimeState;
using base::Settings;

class Services {
 public:
  // Binds the server's GET and POST events to the intake's handlers.
  Services(const Settings& settings, OperatorLog& log, store::Database& database,
           platform::HttpsServer& server, telegram::WebhookIntake& intake,
           telegram::HandoffQueue& handoff, telegram::Poller& poller, feed::FeedClient& feed);

  // TLS identity and listen address from settings.webhook. Refuses (false, one log
  // line) when no webhook secret is configured: without it anyone could post bets.
  bool StartWebhookServer();
  // True when the server was running and has stopped.
  bool StopWebhookServer();
  // PollingActive := 1 and the polling thread; false when it could not start.
  bool StartPolling();
  // Opens FeedUrl (a "/" appended when missing, kept) + FeedToken; the outcome arrives
  // as feed events.
  void ConnectFeed();

  // Ends everything within kShutdownLimit, whatever the network does, in an order that
  // loses no accepted bet: the Bot API requests other than the group's messages are cut
  // (polling, button answers), then the server (no new webhook bets), the polling thread,
  // the hand-off queue (drained: every queued bet still runs while time allows; any left
  // is logged), the game lifecycle's countdowns and waits, the feed connection, the
  // outbound queue (sending what it can within its drain time and the limit, then logging
  // what is left), and last the database pool. Safe to call more than once and with
  // nothing started.
  void ShutdownServices();

  // The one limit every drain and join of a shutdown shares, from its start.
  static constexpr std::chrono::milliseconds kShutdownLimit{4000};
  using Deadline = std::chrono::steady_clock::time_point;

  // Set by the host once the game lifecycle exists: stops its countdown threads and
  // releases a handler blocked on the live-video wait. Runs before the feed is stopped.
  void SetLifecycleShutdown(std::function<void()> shutdown);
  // Set by the host: drains the group's outbound queue (until the deadline at the latest)
  // once nothing can queue more, i.e. after the feed has stopped.
  void SetOutboundShutdown(std::function<void(Deadline)> shutdown);
  // Set by the host: cuts every Bot API request but the group's messages, in flight or
  // later, so that no thread waits on the network while shutting down.
  void SetCancelRequests(std::function<void()> cancel);

 private:
  const Settings& settings_;
  OperatorLog& log_;
  store::Database& database_;
  platform::HttpsServer& server_;
  telegram::HandoffQueue& handoff_;
  telegram::Poller& poller_;
  feed::FeedClient& feed_;

  std::mutex mutex_;  // guards the members below
  std::function<void()> lifecycle_shutdown_;
  std::function<void(Deadline)> outbound_shutdown_;
  std::function<void()> cancel_requests_;
  bool shut_down_ = false;
};

}  // namespace tablebot::host
