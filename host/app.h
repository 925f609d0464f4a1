// The application object: owns every long-lived part and wires them together through
// their constructors. Both front ends (headless console, window) hold one App and talk
// to it only through its command layer, its log and its state.
//
// Lifetime: members are built in declaration order and destroyed in reverse; the
// destructor runs ShutdownServices first, so every thread has ended before any part it
// uses goes away. The stopping order itself is Services::ShutdownServices. A Q(Gui)Application must
// exist for as long as the App does (the feed socket and the result picture need Qt).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/group_clock.h"
#include "base/lease_fence.h"
#include "base/message_texts.h"
#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "betting/bet_handler.h"
#include "betting/button_answers.h"
#include "betting/staff_desk.h"
#include "feed/feed_client.h"
#include "feed/game_lifecycle.h"
#include "host/commands.h"
#include "host/health.h"
#include "host/held_feed_messages.h"
#include "host/instance_lease.h"
#include "host/periodic_audit.h"
#include "host/services.h"
#include "platform/https_server.h"
#include "settlement/road_picture.h"
#include "settlement/settlement.h"
#include "settlement/settlement_retry.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/bot_api.h"
#include "telegram/handoff_queue.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "telegram/polling.h"
#include "telegram/webhook_intake.h"

namespace tablebot::host {

class App {
 public:
  // Registers the settings' secrets with the log before anything can write to it.
  explicit App(Settings settings);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window-created step: betting closed and the configuration before any row is
  // loaded; the health listener starts when a port is set. Run once, on the operator's
  // thread, before any command. The error says why the health listener cannot listen.
  base::Status Prepare();

  // The database command's action: connects the pool, brings the schema up to date, loads
  // the configuration row, reports the games left unsettled and starts the settlement
  // retry (which completes the games whose result is recorded).
  // The error says why the database is not in use (no connection, the schema, the lease).
  base::Status LoadConfiguration();
  // For one operator repair run beside a serving instance: connects the pool, brings the
  // schema up to date and loads the configuration row, and takes no lease and starts
  // nothing. Every repair is a transaction with its own once-only causes, so it is safe
  // next to the instance that holds the group.
  bool ConnectForRepair();
  // True when the database command found another instance serving the group.
  bool LeaseRefused() const { return lease_refused_.load(); }
  // True while this instance is a standby (behaviour.standby) that found the group's lease
  // held: it keeps its pool, follows nothing, sends nothing, /healthz answers "standby",
  // and the front end runs the database command again until it takes the lease; it then
  // starts as any instance does, with the recovery.
  bool StandbyWaiting() const { return standby_waiting_.load(); }
  // The front end's way out once the lease is lost while serving: `handler` runs once, on
  // whichever thread found the loss (the lease's renewal thread, or a money transaction),
  // and must only ask the front end's own thread to shut down and exit with
  // kLeaseLostExitStatus. Bets, sending and the feed's events have stopped already.
  void SetLeaseLostHandler(std::function<void()> handler);
  bool LeaseLost() const { return fence_.Lost(); }
  base::LeaseFence& fence() { return fence_; }
  // True when the database command found a schema it could not bring to this program's
  // version (see host::LoadConfiguration).
  bool SchemaBehind() const { return schema_behind_.load(); }

  // Ends every thread, in the order of Services::ShutdownServices. Any thread but those it
  // stops; a caller while another shuts down returns once that shutdown is done.
  void ShutdownServices() { services_.ShutdownServices(); }
  // Cuts the Bot API requests of polling, the buttons and the operator's commands, in
  // flight and later (not the group's messages, which shutdown drains). Any thread.
  void CancelBotApiRequests() { transport_.CancelRequests(); }

  // Reconciles balances with the ledger and games with their bets (the database must be
  // connected); logs one line per finding and a closing line. The report as found.
  store::AuditReport RunAudit();

  const Settings& settings() const { return settings_; }
  OperatorLog& log() { return log_; }
  base::Metrics& metrics() { return metrics_; }
  base::RuntimeState& state() { return state_; }
  const base::MessageTexts& texts() const { return texts_; }
  store::Database& database() { return database_; }
  store::Catalogue& catalogue() { return catalogue_; }
  telegram::BotApi& bot() { return bot_; }
  telegram::OutboundQueue& outbound() { return outbound_; }
  betting::BetHandler& bets() { return bets_; }
  betting::ButtonAnswers& buttons() { return buttons_; }
  betting::StaffDesk& staff_desk() { return staff_desk_; }
  const base::GroupClock& clock() const { return clock_; }
  settlement::Settlement& settlement() { return settlement_; }
  feed::GameLifecycle& lifecycle() { return lifecycle_; }
  telegram::HandoffQueue& handoff() { return handoff_; }
  platform::HttpsServer& server() { return server_; }
  telegram::Poller& poller() { return poller_; }
  feed::FeedClient& feed() { return feed_; }
  Services& services() { return services_; }
  HealthEndpoint& health() { return health_; }
  CommandLayer& commands() { return commands_; }

 private:
  CommandActions MakeActions();
  // One log line per game with bets that is neither settled nor cancelled (a restart
  // after a crash or a missed Result), saying what happens to it.
  void ReportUnsettledGames();

  Settings settings_;  // not changed after construction (Settlement takes it by reference)
  OperatorLog log_;
  base::Metrics metrics_;  // before every part that counts
  base::RuntimeState state_;
  // This process's hold on the group's lease: read by the store's money transactions, the
  // outbound queue, polling and the feed's events; before every part that reads it.
  base::LeaseFence fence_;
  std::mutex lease_lost_mutex_;
  std::function<void()> lease_lost_handler_;  // guarded by lease_lost_mutex_
  const base::MessageTexts texts_;            // built once; read by every thread
  store::Database database_;
  store::Catalogue catalogue_;
  telegram::CurlTransport transport_;
  telegram::BotApi bot_;
  // The group's messages: a transport of their own, so that shutdown can cut a request in
  // flight without touching polling or the operator's commands.
  telegram::CurlTransport outbound_transport_;
  telegram::BotApi outbound_bot_;
  telegram::OutboundQueue outbound_;
  betting::AnswerKeeper answers_;
  betting::BetHandler bets_;
  // The roads a member asks for (the 路单 button or word), at most one picture at a time.
  settlement::RoadRequests road_requests_;
  // Answers the inline keyboard's buttons; stopped with the services, before the pool.
  betting::ButtonAnswers buttons_;
  // The group's time zone, for every time the staff read; built once, then only read.
  const base::GroupClock clock_;
  // The admin chat's words: which messages are the staff's, and their worker (started
  // with the App, stopped with the services).
  telegram::StaffGate staff_gate_;
  betting::StaffDesk staff_desk_;
  settlement::Settlement settlement_;
  // Started once the database connects; stopped with the services, before the pool.
  settlement::SettlementRetry settlement_retry_;
  // Started once the database connects; stopped with the services, before the pool.
  PeriodicAudit periodic_audit_;
  // Taken when the database connects; given back with the services, before the pool.
  InstanceLease lease_;
  std::atomic<bool> lease_refused_{false};
  std::atomic<bool> standby_waiting_{false};
  std::atomic<bool> schema_behind_{false};
  // Receives every feed message on the feed event thread; shut down before the feed.
  feed::GameLifecycle lifecycle_;
  telegram::HandoffQueue handoff_;
  telegram::WebhookIntake intake_;
  telegram::Poller poller_;
  platform::HttpsServer server_;
  HeldFeedMessages held_feed_{log_};  // the feed event thread's, while not serving
  feed::FeedClient feed_;
  // Reads the pool, the server, the poller and the counters; stopped before any of them.
  HealthEndpoint health_;

  Services services_;
  CommandLayer commands_;
};

}  // namespace tablebot::host
