// The health and metrics listener: GET /healthz and GET /metrics over plain HTTP on its
// own address (loopback by default), apart from the public webhook.
//
// /healthz answers 200 when the database answers a ping, the feed is connected (or its
// reconnect loop is within its back-off) and updates arrive by the webhook server or by
// polling; otherwise 503. The body has one line per part, so a probe's log says which is
// down. /metrics is the counters in the Prometheus text format.
//
// Threads: the listener answers on its own threads; every source it reads is thread-safe
// (atomics, the pool's lock). Start and Stop run on the operator's thread.
#pragma once

#include <string>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/settings.h"
#include "platform/http_listener.h"
#include "platform/https_server.h"
#include "store/database.h"
#include "telegram/polling.h"

namespace tablebot::host {

struct HealthReport {
  bool healthy = false;
  std::string body;  // "database: ok\nfeed: down\n..."
};

class HealthEndpoint {
 public:
  HealthEndpoint(const base::HealthSettings& settings, base::OperatorLog& log,
                 base::Metrics& metrics, store::Database& database,
                 const platform::HttpsServer& server, const telegram::Poller& poller);

  // Listens when a port is set (one log line either way it goes); true when listening.
  bool Start();
  void Stop();
  int Port() const { return listener_.Port(); }

  HealthReport Check();

 private:
  const base::HealthSettings& settings_;
  base::OperatorLog& log_;
  base::Metrics& metrics_;
  store::Database& database_;
  const platform::HttpsServer& server_;
  const telegram::Poller& poller_;
  platform::HttpListener listener_;  // last: its threads end before the members above go
};

}  // namespace tablebot::host
