// The health and metrics listener: GET /healthz and GET /metrics over plain HTTP on its
// own address (loopback by default), apart from the public webhook.
//
// /healthz answers 200 when every part is well, otherwise 503; the body has one line per
// part, so a probe's log says which is down:
//   database  answers a ping;
//   feed      connected, or reconnecting for at most health.feed_down_seconds;
//   updates   the webhook server or polling runs;
//   telegram  see TelegramProblem.
// A standby instance (waiting for the group's lease) answers 503 with the one line
// "standby".
// /metrics is the counters in the Prometheus text format, the build's version
// (tablebot_build_info) and the process collector (process_*).
//
// Telegram in a quiet group: nothing is judged by the mere absence of traffic. Its age
// counts only once a request has failed after the last accepted one, and while the
// listener runs a getMe probe (BotApiProbe) makes a request whenever none has been
// accepted for a quarter of health.telegram_silent_seconds, so an idle bot keeps proving
// the Bot API answers, and a revoked token or a lost network shows before the next game.
//
// Threads: the listener answers on its own threads; every source it reads is thread-safe
// (atomics, the pool's lock). Start and Stop run on the operator's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/settings.h"
#include "platform/http_listener.h"
#include "platform/https_server.h"
#include "store/database.h"
#include "telegram/bot_api_probe.h"
#include "telegram/polling.h"

namespace tablebot::host {

struct HealthReport {
  bool healthy = false;
  std::string body;  // "database: ok\nfeed: down\n..."
};

// Why the Telegram side fails the members at `now_ms` (steady milliseconds), or "" when it
// does not:
// - the last 401 came after the last accepted answer (the token is refused);
// - a group message was given up within health.given_up_seconds and none got through
//   since;
// - a request failed after the last accepted one, and none was accepted for longer than
//   health.telegram_silent_seconds (counted from the start when none ever was).
std::string TelegramProblem(const base::TelegramFacts& facts, int64_t now_ms,
                            const base::HealthSettings& settings);

// What else health knows of the feed besides its state.
struct FeedHistory {
  bool ever_connected = true;  // false: no connection opened since the start
  bool login_refused = false;  // the table refused the token at the last Login
};

// Why the feed is down at `now_ms`, or "" while it counts as up: never connected, the
// token refused, lost (reconnecting) for longer than health.feed_down_seconds, closed.
std::string FeedProblem(base::FeedState state, int64_t down_since_ms, int64_t now_ms,
                        const base::HealthSettings& settings, FeedHistory history = {});

// The metrics page: the counters, tablebot_build_info{version} and the process collector.
std::string RenderMetricsPage(const base::Metrics& metrics);

class HealthEndpoint {
 public:
  HealthEndpoint(const base::Settings& settings, base::OperatorLog& log, base::Metrics& metrics,
                 store::Database& database, const platform::HttpsServer& server,
                 const telegram::Poller& poller);

  // Listens when a port is set (one log line either way it goes), and starts the getMe
  // probe with it. Ok when listening or no port is set; else why it cannot listen (the
  // program must not serve without the health it was told to offer).
  base::Status Start();
  void Stop();
  int Port() const { return listener_.Port(); }

  HealthReport Check();
  // While set, Check answers only "standby" (unhealthy): the instance waits for the
  // group's lease and serves nothing. Any thread.
  void SetStandby(bool standby) { standby_.store(standby); }

 private:
  std::atomic<bool> standby_{false};
  const base::HealthSettings& settings_;
  base::OperatorLog& log_;
  base::Metrics& metrics_;
  store::Database& database_;
  const platform::HttpsServer& server_;
  const telegram::Poller& poller_;
  telegram::BotApiProbe probe_;
  platform::HttpListener listener_;  // last: its threads end before the members above go
};

}  // namespace tablebot::host
