#include "host/app.h"

#include "host/audit_command.h"
#include "host/configuration.h"
#include "settlement/result_picture.h"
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
// How long the group's lease lasts without renewal (renewed every third of it).
constexpr int kLeaseSeconds = 30;

}  // namespace

App::App(Settings settings)
    : settings_(std::move(settings)),
      texts_(base::PrepareMessageTexts()),
      database_(WithSecrets(log_, settings_)),
      catalogue_(database_),
      transport_(settings_.telegram),
      bot_(settings_.telegram, transport_),
      outbound_transport_(settings_.telegram),
      outbound_bot_(settings_.telegram, outbound_transport_),
      outbound_(outbound_bot_, settings_.outbound, settings_.behaviour.retry_pause_ms, log_,
                [this] { outbound_transport_.CancelRequests(); }),
      bets_(catalogue_, outbound_, state_, texts_, log_),
      settlement_(catalogue_, settings_, log_, outbound_),
      settlement_retry_(settlement_, kSettlementRetryInterval),
      lease_(catalogue_, log_, settings_.telegram.group_chat_id, kLeaseSeconds),
      lifecycle_(
          state_, texts_, settings_, log_, outbound_, catalogue_, settlement_,
          [this] { return bets_.ReloadSideLimit(); },
          // Called on the feed event thread once the App is built (on a Login message).
          [this](bool enabled) { commands_.SetEnabled(Command::kFeed, enabled); },
          settlement::PictureDirectory(settings_.behaviour)),
      handoff_([this](const telegram::IncomingBet& bet) { bets_.HandleRelayedBet(bet); }),
      intake_(settings_, state_, log_, bets_, handoff_),
      poller_(settings_, state_, texts_, log_, bot_, outbound_, bets_),
      server_([this](const std::string& line) { log_.AppendLog(line); }),
      feed_(state_, log_,
            [this](const feed::rg_BaiJiaLeXiaoXiJieXi& message) {
              lifecycle_.HandleFeedMessage(message);
            }),
      services_(settings_, log_, database_, server_, intake_, handoff_, poller_, feed_),
      commands_(settings_, state_, log_, MakeActions()) {
  services_.SetLifecycleShutdown([this] {
    lifecycle_.Shutdown();
    settlement_retry_.Stop();
    lease_.Release();
  });
  services_.SetOutboundShutdown([this] { outbound_.Shutdown(); });
  outbound_.Start();
}

App::~App() { services_.ShutdownServices(); }

CommandActions App::MakeActions() {
  CommandActions a;
  a.load_configuration = [this] { return LoadConfiguration(); };
  a.connect_feed = [this] { services_.ConnectFeed(); };
  a.start_polling = [this] { return services_.StartPolling(); };
  a.start_webhook_server = [this] { return services_.StartWebhookServer(); };
  a.stop_webhook_server = [this] { return services_.StopWebhookServer(); };
  a.set_webhook = [this] {
    telegram::WebhookCommandResult r = telegram::SetWebhookCommand(settings_, log_);
    if (!r.started)
      log_.AppendLog("webhook-set: curl (" + settings_.webhook.curl_program +
                     ") could not be started");
  };
  a.delete_webhook = [this] {
    return bot_.DeleteWebhook("https://" + settings_.webhook.host_name);
  };
  return a;
}

void App::Prepare() { PrepareRuntimeState(state_, settings_); }

bool App::LoadConfiguration() {
  if (!host::LoadConfiguration(database_, catalogue_, state_, settings_, log_)) return false;
  if (!lease_.Acquire()) {
    lease_refused_ = true;
    database_.ClosePool();
    return false;
  }
  bets_.SetSideLimit(state_.config.Get()->side_limit);
  ReportUnsettledGames();
  // Games left unpaid by an outage or a crash are completed first, then watched.
  settlement_retry_.Start();
  return true;
}

void App::ReportUnsettledGames() {
  const auto unsettled = catalogue_.UnsettledGames();
  if (!unsettled) return;
  for (const store::UnsettledGame& g : *unsettled) {
    const bool recorded = g.state == store::kGameResult;
    log_.AppendLog("recovery: game " + g.game + " (" + g.state + ") has " + std::to_string(g.bets) +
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
