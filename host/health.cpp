#include "host/health.h"

#include <algorithm>

#include "base/build_version.h"
#include "base/process_metrics.h"
#include "base/prometheus_text.h"
#include "platform/process_stats.h"

namespace tablebot::host {
namespace {

std::string Seconds(int64_t ms) { return std::to_string(std::max<int64_t>(ms, 0) / 1000) + " s"; }

}  // namespace

std::string TelegramProblem(const base::TelegramFacts& f, int64_t now_ms,
                            const base::HealthSettings& settings) {
  if (f.last_unauthorized_ms != 0 && f.last_unauthorized_ms > f.last_ok_ms) {
    return "the Bot API refuses the token (401 Unauthorized)";
  }
  if (f.given_up_since_delivered > 0 && f.last_given_up_ms > f.last_delivered_ms &&
      now_ms - f.last_given_up_ms <= int64_t{settings.given_up_seconds} * 1000) {
    return std::to_string(f.given_up_since_delivered) + " group message" +
           (f.given_up_since_delivered == 1 ? "" : "s") + " given up, the last " +
           Seconds(now_ms - f.last_given_up_ms) + " ago; none delivered since";
  }
  const int64_t accepted = f.last_ok_ms != 0 ? f.last_ok_ms : f.started_ms;
  // The last request's outcome decides at once when Telegram could not be reached or
  // failed; flood control and a refused message are answers, judged over the silent time.
  const bool unreachable = f.last_failure == base::BotApiAnswer::kNetwork ||
                           f.last_failure == base::BotApiAnswer::kServerError;
  if (f.last_failure_ms > f.last_ok_ms &&
      (unreachable || now_ms - accepted > int64_t{settings.telegram_silent_seconds} * 1000)) {
    return std::string("no Bot API request accepted for ") + Seconds(now_ms - accepted) +
           "; last error: " + base::BotApiErrorName(f.last_failure);
  }
  return "";
}

std::string FeedProblem(base::FeedState state, int64_t down_since_ms, int64_t now_ms,
                        const base::HealthSettings& settings, FeedHistory history) {
  if (history.login_refused) {
    return "the table refused the token at Login: check pz_info wsToken, then run feed";
  }
  const std::string since = down_since_ms != 0 ? Seconds(now_ms - down_since_ms) : "?";
  switch (state) {
    case base::FeedState::kConnected:
      return "";
    case base::FeedState::kReconnecting:
      if (down_since_ms != 0 &&
          now_ms - down_since_ms > int64_t{settings.feed_down_seconds} * 1000) {
        return "lost " + since +
               " ago and reconnecting since, longer than "
               "health.feed_down_seconds";
      }
      return "";
    case base::FeedState::kDown:
      break;
  }
  if (!history.ever_connected) return "never connected (" + since + " since the start)";
  return "closed " + since + " ago (run feed to connect again)";
}

std::string RenderMetricsPage(const base::Metrics& metrics) {
  std::string out = metrics.RenderPrometheus();
  base::prometheus::Family(out, "tablebot_build_info", "gauge",
                           "The running program's version; always 1.");
  base::prometheus::Sample(out, "tablebot_build_info", 1,
                           "{" + base::prometheus::Label("version", base::BuildVersion()) + "}");
  base::RenderProcessMetrics(platform::ReadProcessStats(), out);
  return out;
}

HealthEndpoint::HealthEndpoint(const base::Settings& settings, base::OperatorLog& log,
                               base::Metrics& metrics, store::Database& database,
                               const platform::HttpsServer& server, const telegram::Poller& poller)
    : settings_(settings.health),
      log_(log),
      metrics_(metrics),
      database_(database),
      server_(server),
      poller_(poller),
      probe_(settings.telegram, metrics,
             std::chrono::milliseconds(int64_t{settings.health.telegram_silent_seconds} * 250)),
      listener_([this](const std::string& path, const std::string& what) {
        log_.AppendLog(base::LogLevel::kError,
                       "health listener: GET " + path + " failed (" + what +
                           ") and was answered 500; if it repeats, restart the service");
      }) {
  listener_.AddRoute("/healthz", [this] {
    const HealthReport report = Check();
    return platform::PlainResponse{report.healthy ? 200 : 503, "text/plain; charset=utf-8",
                                   report.body};
  });
  listener_.AddRoute("/metrics", [this] {
    return platform::PlainResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                                   RenderMetricsPage(metrics_)};
  });
}

base::Status HealthEndpoint::Start() {
  if (settings_.port == 0) return base::Ok();
  const std::string why = listener_.Start(settings_.listen_address, settings_.port);
  const std::string where = settings_.listen_address + ":" + std::to_string(listener_.Port());
  if (!why.empty()) {
    return base::Fail(base::ErrorKind::kFailed,
                      "health listener on " + settings_.listen_address + ":" +
                          std::to_string(settings_.port) + " not started: " + why +
                          " (free the port, or change health.listen_address or health.port)");
  }
  log_.AppendLog("health listener on http://" + where + " (/healthz, /metrics)");
  probe_.Start();
  return base::Ok();
}

void HealthEndpoint::Stop() {
  listener_.Stop();
  probe_.Stop();
}

HealthReport HealthEndpoint::Check() {
  HealthReport report;
  // A standby serves nothing: a proxy in front of two instances must send nothing here.
  if (standby_.load()) {
    report.body = "standby\n";
    return report;
  }
  bool healthy = true;
  auto line = [&](const char* part, bool ok, const std::string& state) {
    healthy = healthy && ok;
    report.body += std::string(part) + ": " + state + "\n";
  };
  const int64_t now = base::SteadyMillis();

  if (database_.PoolCount() == 0) {
    line("database", false, "down (not connected)");
  } else if (!database_.Answers()) {
    line("database", false, "down (does not answer)");
  } else {
    line("database", true, "ok");
  }

  const base::FeedState feed = metrics_.feed_state();
  const FeedHistory history{metrics_.feed_ever_connected(), metrics_.feed_login_refused()};
  if (const std::string problem =
          FeedProblem(feed, metrics_.feed_down_since_ms(), now, settings_, history);
      !problem.empty()) {
    line("feed", false, "down (" + problem + ")");
  } else {
    line("feed", true, feed == base::FeedState::kConnected ? "connected" : "reconnecting");
  }

  if (server_.Running()) {
    line("updates", true, "webhook server running");
  } else if (poller_.Active()) {
    line("updates", true, "polling");
  } else {
    line("updates", false, "down (neither the webhook server nor polling runs)");
  }

  if (const std::string problem = TelegramProblem(metrics_.delivery().Facts(), now, settings_);
      !problem.empty()) {
    line("telegram", false, "down (" + problem + ")");
  } else {
    line("telegram", true, "ok");
  }

  report.healthy = healthy;
  report.body = (healthy ? "ok\n" : "unhealthy\n") + report.body;
  return report;
}

}  // namespace tablebot::host
