// Starting and stopping the long-running services: the webhook server, the polling
// thread, the live table feed, and the shutdown that ends every thread the program runs,
// in the one order written out in ShutdownServices.
//
// Threads: the start operations run on the operator's thread (the window's, or the headless
// console's main thread). ShutdownServices may be called from any thread but those it
// stops, any number of times: the first call does the work, and every other caller, at the
// same time or later, returns only once it is done.
#pragma once

#include <chrono>
#include <mutex>

#include "base/operator_log.h"
#include "base/settings.h"
#include "betting/answer_keeper.h"
#include "betting/button_answers.h"
#include "betting/staff_desk.h"
#include "feed/feed_client.h"
#include "feed/game_lifecycle.h"
#include "host/health.h"
#include "host/instance_lease.h"
#include "host/periodic_audit.h"
#include "platform/https_server.h"
#include "settlement/settlement_retry.h"
#include "store/database.h"
#include "telegram/handoff_queue.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "telegram/polling.h"
#include "telegram/webhook_intake.h"

namespace tablebot::host {

using base::OperatorLog;
using base::RuntimeState;
using base::Settings;

// The parts that run threads or hold connections, owned by the App; each outlives the
// Services.
struct ServiceParts {
  store::Database& database;
  platform::HttpsServer& server;
  telegram::WebhookIntake& intake;
  telegram::HandoffQueue& handoff;
  telegram::Poller& poller;
  feed::FeedClient& feed;
  feed::GameLifecycle& lifecycle;
  telegram::OutboundQueue& outbound;
  betting::AnswerKeeper& answers;
  // Polling's, the buttons' and the operator's Bot API requests (not the group's messages).
  telegram::CurlTransport& bot_api_transport;
  betting::ButtonAnswers& buttons;
  settlement::SettlementRetry& settlement_retry;
  PeriodicAudit& periodic_audit;
  InstanceLease& lease;
  HealthEndpoint& health;
  // The admin chat's words; none when the App was built without it.
  betting::StaffDesk* staff_desk = nullptr;
};

class Services {
 public:
  // Binds the server's GET and POST events to the intake's handlers.
  Services(const Settings& settings, OperatorLog& log, ServiceParts parts);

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

  // Ends every thread and connection within kShutdownLimit, whatever the network does, in
  // an order that loses no accepted bet (the list is in services.cpp, one step per thread of
  // the design notes' thread table). Safe with nothing started.
  void ShutdownServices();

  // The one limit every drain and join of a shutdown shares, from its start.
  static constexpr std::chrono::milliseconds kShutdownLimit{4000};
  using Deadline = std::chrono::steady_clock::time_point;

 private:
  void StopInOrder();
  // The hand-off worker, draining until `deadline`; each bet left unbooked is logged.
  void StopHandoff(Deadline deadline);

  const Settings& settings_;
  OperatorLog& log_;
  ServiceParts parts_;
  std::once_flag shutdown_once_;  // later callers wait for the first one's run
};

}  // namespace tablebot::host
