#include "host/app.h"

#include "base/text_tools.h"
#include "host/audit_command.h"
#include "host/check_config.h"
#include "host/configuration.h"
#include "settlement/result_picture.h"
#include "telegram/setup_checks.h"
#include "telegram/webhook_command.h"

namespace tablebot::host {
namespace {

// Registers the secrets as part of constructing the log, so that no member built after
// it can log a secret in clear.
OperatorLog& WithSecrets(OperatorLog& log, const Settings& settings) {
  for (std::string& secret : base::SecretValues(settings)) log.AddSecret(std::move(secret));
  return log;
}

// How often interrupted settlements are looked for while the bot runs.
constexpr std::chrono::seconds kSettlementRetryInterval{5};

feed::FeedTiming FeedTimingOf(const base::BehaviourSettings& behaviour) {
  using std::chrono::seconds;
  return feed::FeedTiming{
      .ping_interval = seconds(std::max(1, behaviour.feed_ping_seconds)),
      .first_reconnect_pause = seconds(1),
      .max_reconnect_pause = seconds(std::max(1, behaviour.feed_reconnect_max_seconds)),
  };
}

// The group's clock (behaviour.time_zone); the machine's zone, logged, should the name
// not be known (the settings refuse such a name at load, so only a caller that built its
// own settings meets it).
base::GroupClock GroupClockOf(const Settings& settings, OperatorLog& log) {
  base::Outcome<base::GroupClock> clock = base::GroupClock::ForZone(settings.behaviour.time_zone);
  if (clock) return *clock;
  log.AppendLog(base::LogLevel::kWarn, clock.error().reason + "; times are the machine's");
  return base::GroupClock();
}

}  // namespace

App::App(Settings settings)
    : settings_(std::move(settings)),
      texts_(base::PrepareMessageTexts(settings_.limits)),
      database_(WithSecrets(log_, settings_), &metrics_),
      catalogue_(database_),
      transport_(settings_.telegram, &metrics_),
      bot_(settings_.telegram, transport_),
      outbound_transport_(settings_.telegram, &metrics_),
      outbound_bot_(settings_.telegram, outbound_transport_),
      outbound_(outbound_bot_, settings_.outbound, settings_.behaviour.retry_pause_ms, log_,
                [this] { outbound_transport_.CancelRequests(); }),
      answers_(catalogue_, outbound_, fence_, log_),
      bets_(catalogue_, outbound_, state_, texts_, log_, &metrics_),
      road_requests_(catalogue_, settings_, outbound_, log_),
      buttons_(catalogue_, bot_, settings_, log_, [this] { road_requests_.Post(); }),
      clock_(GroupClockOf(settings_, log_)),
      staff_gate_(settings_, &metrics_),
      staff_desk_(settings_, clock_, state_, log_, catalogue_, bot_, outbound_),
      settlement_(catalogue_, settings_, log_, outbound_, &metrics_),
      settlement_retry_(settlement_, kSettlementRetryInterval),
      periodic_audit_(catalogue_, metrics_, log_,
                      std::chrono::seconds(settings_.behaviour.audit_interval_seconds)),
      lease_(catalogue_, log_, fence_, settings_.telegram.group_chat_id,
             settings_.behaviour.lease_seconds),
      lifecycle_(
          state_, texts_, settings_, log_, outbound_, catalogue_, settlement_,
          [this] { return bets_.ReloadSideLimit(); },
          // Called on the feed event thread once the App is built (on a Login message).
          [this](bool enabled) {
            // The feed command is enabled again exactly when the table refused the Login.
            metrics_.SetFeedLoginRefused(enabled);
            commands_.SetEnabled(Command::kFeed, enabled);
          },
          settlement::PictureDirectory(settings_.behaviour)),
      handoff_([this](const telegram::IncomingBet& bet) { bets_.HandleRelayedBet(bet); },
               telegram::HandoffQueue::kDefaultWorkers,
               [this](const telegram::IncomingBet& bet, const std::string& what) {
                 bets_.AnswerFailedBet(bet, what);
               }),
      intake_(settings_, state_, log_, bets_, handoff_, &buttons_, &metrics_),
      poller_(settings_, state_, texts_, log_, bot_, outbound_, bets_, &buttons_),
      server_([this](const std::string& line) {
        // "webhook server: <why>" is a failure; the start and stop lines are not.
        const bool failure = line.rfind("webhook server: ", 0) == 0;
        log_.AppendLog(failure ? base::LogLevel::kError : base::LogLevel::kInfo, line);
      }),
      feed_(
          state_, log_,
          [this](const feed::FeedMessage& message) {
            // A paused instance does not follow the table (another may serve the game); what
            // arrives meanwhile runs once it serves again, before the message that finds it so.
            held_feed_.Deliver(message, fence_.Serving(), [this](const feed::FeedMessage& m) {
              lifecycle_.HandleFeedMessage(m);
            });
          },
          platform::FeedSocketOptions{.ca_file = settings_.feed.ca_file},
          // The feed thread, when an open connection ends: no bet is taken for a game the
          // table may not deal, and the operator may reconnect by hand.
          [this] {
            if (fence_.Serving()) lifecycle_.OnFeedLost();
            commands_.SetEnabled(Command::kFeed, true);
          },
          FeedTimingOf(settings_.behaviour), &metrics_),
      health_(settings_, log_, metrics_, database_, server_, poller_),
      services_(settings_, log_,
                ServiceParts{.database = database_,
                             .server = server_,
                             .intake = intake_,
                             .handoff = handoff_,
                             .poller = poller_,
                             .feed = feed_,
                             .lifecycle = lifecycle_,
                             .outbound = outbound_,
                             .answers = answers_,
                             .bot_api_transport = transport_,
                             .buttons = buttons_,
                             .settlement_retry = settlement_retry_,
                             .periodic_audit = periodic_audit_,
                             .lease = lease_,
                             .health = health_,
                             .staff_desk = &staff_desk_}),
      commands_(settings_, state_, log_, MakeActions()) {
  catalogue_.SetFence(&fence_);
  // Beside the result pictures: the state directory unless the settings name another.
  settlement_.SetJournal(settlement::PictureDirectory(settings_.behaviour) +
                         "unrecorded-results.journal");
  answers_.SetJournal(settlement::PictureDirectory(settings_.behaviour) +
                      "unwritten-answers.journal");
  outbound_.SetFence(&fence_);
  outbound_.SetAnswerTracker(&answers_);
  bets_.SetAnswerKeeper(&answers_);
  poller_.SetFence(&fence_);
  intake_.SetFence(&fence_);
  intake_.SetStaffDesk(&staff_gate_, &staff_desk_);
  poller_.SetStaffDesk(&staff_gate_, &staff_desk_);
  staff_desk_.SetFence(&fence_);
  staff_desk_.Start();
  fence_.SetLostHandler([this](const std::string& why) {
    log_.AppendLog(base::LogLevel::kError, "lease lost: " + why +
                                               "; this instance stops serving and exits (status " +
                                               std::to_string(kLeaseLostExitStatus) + ")");
    std::function<void()> handler;
    {
      std::lock_guard lock(lease_lost_mutex_);
      handler = lease_lost_handler_;
    }
    if (handler) handler();
  });
  outbound_.SetMetrics(&metrics_);
  outbound_.Start();
}

void App::SetLeaseLostHandler(std::function<void()> handler) {
  std::lock_guard lock(lease_lost_mutex_);
  lease_lost_handler_ = std::move(handler);
}

App::~App() { services_.ShutdownServices(); }

CommandActions App::MakeActions() {
  CommandActions a;
  a.load_configuration = [this] { return LoadConfiguration(); };
  a.connect_feed = [this] { services_.ConnectFeed(); };
  // Once the Telegram side runs, say which bot it is and whether it can see the bets.
  a.start_polling = [this] {
    const bool started = services_.StartPolling();
    if (started) telegram::CheckBotIdentity(bot_, settings_.telegram, log_);
    return started;
  };
  a.start_webhook_server = [this]() -> base::Status {
    // Our own health listener holds that port: no later try can succeed.
    if (const std::string clash = WebhookPortClash(settings_); !clash.empty()) {
      log_.AppendLog(base::LogLevel::kError, "server-start: " + clash);
      return base::Fail(base::ErrorKind::kRefused, clash);
    }
    if (!services_.StartWebhookServer()) {
      const std::string why = server_.StartFailure();
      return base::Fail(base::ErrorKind::kFailed,
                        why.empty() ? "the webhook server did not start" : why);
    }
    telegram::CheckBotIdentity(bot_, settings_.telegram, log_);
    return base::Ok();
  };
  a.stop_webhook_server = [this] { return services_.StopWebhookServer(); };
  a.set_webhook = [this] {
    const base::WebhookSettings& w = settings_.webhook;
    if (const std::string problem = telegram::WebhookHostNameProblem(w); !problem.empty()) {
      log_.AppendLog(base::LogLevel::kWarn, "webhook-set: not registered: " + problem);
      return;
    }
    const int port = w.public_port > 0 ? w.public_port : w.port;
    if (port != 443 && port != 80 && port != 88 && port != 8443) {
      log_.AppendLog(base::LogLevel::kWarn,
                     "warning: Telegram posts updates only to ports 443, 80, 88 and 8443; " +
                         telegram::WebhookAddress(w) + " will not receive any");
    }
    telegram::WebhookCommandResult r = telegram::SetWebhookCommand(settings_, log_);
    if (!r.started) {
      log_.AppendLog(
          base::LogLevel::kError,
          "webhook-set: curl (" + settings_.webhook.curl_program + ") could not be started");
    } else if (!r.accepted) {
      log_.AppendLog(base::LogLevel::kError,
                     "webhook-set: the webhook was not registered (curl exit status " +
                         std::to_string(r.exit_code) + "; Telegram's answer above)");
    }
  };
  a.delete_webhook = [this] {
    return bot_.DeleteWebhook("https://" + settings_.webhook.host_name);
  };
  a.webhook_info = [this] { return telegram::WebhookInfoLine(bot_.GetWebhookInfo()); };
  return a;
}

base::Status App::Prepare() {
  PrepareRuntimeState(state_, settings_);
  return health_.Start();
}

base::Status App::LoadConfiguration() {
  // A standby asking for the lease again has connected and loaded everything already.
  if (!standby_waiting_) {
    bool schema_behind = false;
    if (base::Status loaded =
            host::LoadConfiguration(database_, catalogue_, state_, settings_, log_, &schema_behind);
        !loaded) {
      schema_behind_ = schema_behind;
      return loaded;
    }
  }
  if (base::Status lease = lease_.Acquire(/*quiet_when_held=*/standby_waiting_); !lease) {
    // A standby keeps its pool and asks again (also when the database failed meanwhile:
    // the pool moves to a node that answers).
    if (settings_.behaviour.standby != 0 &&
        (standby_waiting_ || lease.error().kind == base::ErrorKind::kRefused)) {
      // Health first: once the line below is out, /healthz must already say so.
      health_.SetStandby(true);
      if (!standby_waiting_) {
        log_.AppendLog("standby: another instance serves group " +
                       settings_.telegram.group_chat_id +
                       "; waiting for its lease (this instance follows nothing and sends "
                       "nothing meanwhile; /healthz answers standby)");
      }
      standby_waiting_ = true;
      return lease.error().Within("standby: waiting for the group's lease");
    }
    lease_refused_ = true;
    database_.ClosePool();
    return lease;
  }
  if (standby_waiting_) {
    standby_waiting_ = false;
    health_.SetStandby(false);
    log_.AppendLog("standby: the lease on group " + settings_.telegram.group_chat_id +
                   " is taken; starting the services and the recovery");
    // The configuration row may have changed while this instance waited.
    (void)host::LoadConfiguration(database_, catalogue_, state_, settings_, log_);
  }
  bets_.SetSideLimit(state_.config.Get()->side_limit);
  ReportUnsettledGames();
  // Games left unpaid by an outage or a crash are completed first, then watched; results
  // the database could not take (the journal) are recorded first of all.
  settlement_retry_.Start();
  periodic_audit_.Start();
  // Answers earlier instances owed the members are sent now.
  answers_.Start();
  return base::Ok();
}

bool App::ConnectForRepair() {
  bool schema_behind = false;
  if (!host::LoadConfiguration(database_, catalogue_, state_, settings_, log_, &schema_behind)) {
    schema_behind_ = schema_behind;
    return false;
  }
  bets_.SetSideLimit(state_.config.Get()->side_limit);
  return true;
}

void App::ReportUnsettledGames() {
  const auto unsettled = catalogue_.UnsettledGames();
  if (!unsettled) return;
  for (const store::UnsettledGame& g : *unsettled) {
    const bool recorded = g.state == store::kGameResult;
    log_.AppendLog(recorded ? base::LogLevel::kInfo : base::LogLevel::kWarn,
                   "recovery: game " + g.game + " (" + g.state + ") has " + std::to_string(g.bets) +
                       " bets, " + std::to_string(g.stakes) + " staked, not settled; " +
                       (recorded ? std::string("its result is recorded: settling it now")
                                 : std::string("waits for the operator: settle " + g.game +
                                               " CODES, or refund " + g.game)));
  }
}

store::AuditReport App::RunAudit() {
  const store::AuditReport report = catalogue_.Audit();
  for (const std::string& line : AuditLines(report)) log_.AppendLog(line);
  return report;
}

}  // namespace tablebot::host
