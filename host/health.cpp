#include "host/health.h"

namespace tablebot::host {

HealthEndpoint::HealthEndpoint(const base::HealthSettings& settings, base::OperatorLog& log,
                               base::Metrics& metrics, store::Database& database,
                               const platform::HttpsServer& server, const telegram::Poller& poller)
    : settings_(settings),
      log_(log),
      metrics_(metrics),
      database_(database),
      server_(server),
      poller_(poller) {
  listener_.AddRoute("/healthz", [this] {
    const HealthReport report = Check();
    return platform::PlainResponse{report.healthy ? 200 : 503, "text/plain; charset=utf-8",
                                   report.body};
  });
  listener_.AddRoute("/metrics", [this] {
    return platform::PlainResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                                   metrics_.RenderPrometheus()};
  });
}

bool HealthEndpoint::Start() {
  if (settings_.port == 0) return false;
  const std::string why = listener_.Start(settings_.listen_address, settings_.port);
  const std::string where = settings_.listen_address + ":" + std::to_string(listener_.Port());
  if (!why.empty()) {
    log_.AppendLog(base::LogLevel::kError,
                   "health listener not started: " + why + " (health.listen_address, health.port)");
    return false;
  }
  log_.AppendLog("health listener on http://" + where + " (/healthz, /metrics)");
  return true;
}

void HealthEndpoint::Stop() { listener_.Stop(); }

HealthReport HealthEndpoint::Check() {
  HealthReport report;
  bool healthy = true;
  auto line = [&](const char* part, bool ok, const std::string& state) {
    healthy = healthy && ok;
    report.body += std::string(part) + ": " + state + "\n";
  };

  if (database_.PoolCount() == 0) {
    line("database", false, "down (not connected)");
  } else if (!database_.Answers()) {
    line("database", false, "down (does not answer)");
  } else {
    line("database", true, "ok");
  }

  switch (metrics_.feed_state()) {
    case base::FeedState::kConnected:
      line("feed", true, "connected");
      break;
    case base::FeedState::kReconnecting:
      line("feed", true, "reconnecting");
      break;
    case base::FeedState::kDown:
      line("feed", false, "down");
      break;
  }

  if (server_.Running()) {
    line("updates", true, "webhook server running");
  } else if (poller_.Active()) {
    line("updates", true, "polling");
  } else {
    line("updates", false, "down (neither the webhook server nor polling runs)");
  }

  report.healthy = healthy;
  report.body = (healthy ? "ok\n" : "unhealthy\n") + report.body;
  return report;
}

}  // namespace tablebot::host
