// Keeps the age of the last accepted Bot API answer meaningful in a quiet group: when no
// request of the bot has been accepted for `interval`, it asks getMe (cheap, outside every
// sending budget). A revoked token or an unreachable Bot API then shows in the health
// check before the next game has anything to send; while messages flow, it asks nothing.
//
// Threads: one thread of its own, started by Start and ended by Stop (or the destructor),
// which cuts a request in flight so that stopping never waits for a network time-out.
// The request goes through a transport of its own with a short time-out.
#pragma once

#include <chrono>

#include "base/metrics.h"
#include "base/periodic_worker.h"
#include "base/settings.h"
#include "telegram/bot_api.h"
#include "telegram/http_transport.h"

namespace tablebot::telegram {

class BotApiProbe {
 public:
  // `metrics` hears the probe's own answers and must outlive it.
  BotApiProbe(const base::TelegramSettings& settings, base::Metrics& metrics,
              std::chrono::milliseconds interval);
  ~BotApiProbe();
  BotApiProbe(const BotApiProbe&) = delete;
  BotApiProbe& operator=(const BotApiProbe&) = delete;

  // Once; a Start after Stop does nothing.
  void Start();
  void Stop();

 private:
  // Asks getMe unless a request was accepted within the interval.
  void ProbeIfQuiet();

  base::Metrics& metrics_;
  CurlTransport transport_;
  BotApi bot_;
  bool stopped_ = false;         // Start and Stop run on the operator's thread
  base::PeriodicWorker worker_;  // last: ends before the members above go
};

}  // namespace tablebot::telegram
