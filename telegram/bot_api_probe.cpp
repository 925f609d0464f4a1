#include "telegram/bot_api_probe.h"

#include <algorithm>

namespace tablebot::telegram {
namespace {

// A probe that takes longer than this has told us enough.
constexpr int kProbeTimeoutSeconds = 10;

base::TelegramSettings ProbeSettings(base::TelegramSettings settings) {
  settings.request_timeout_seconds =
      std::clamp(settings.request_timeout_seconds, 1, kProbeTimeoutSeconds);
  settings.connect_timeout_seconds =
      std::clamp(settings.connect_timeout_seconds, 1, kProbeTimeoutSeconds);
  return settings;
}

}  // namespace

BotApiProbe::BotApiProbe(const base::TelegramSettings& settings, base::Metrics& metrics,
                         std::chrono::milliseconds interval)
    : metrics_(metrics),
      transport_(ProbeSettings(settings), &metrics),
      bot_(settings, transport_),
      worker_(
          std::max(interval, std::chrono::milliseconds(100)),
          [this](std::stop_token) { ProbeIfQuiet(); },
          base::PeriodicWorker::FirstRun::kAfterInterval, [this] { transport_.CancelRequests(); }) {
}

BotApiProbe::~BotApiProbe() { Stop(); }

void BotApiProbe::Start() {
  if (!stopped_) worker_.Start();
}

void BotApiProbe::Stop() {
  stopped_ = true;
  worker_.Stop();
}

void BotApiProbe::ProbeIfQuiet() {
  const int64_t last_ok = metrics_.delivery().Facts().last_ok_ms;
  if (base::SteadyMillis() - last_ok < worker_.interval().count()) return;
  bot_.GetMe();  // its answer is counted by the transport
}

}  // namespace tablebot::telegram
