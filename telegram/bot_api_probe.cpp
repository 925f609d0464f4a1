#include "telegram/bot_api_probe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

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
      interval_(std::max(interval, std::chrono::milliseconds(100))),
      transport_(ProbeSettings(settings), &metrics),
      bot_(settings, transport_) {}

BotApiProbe::~BotApiProbe() { Stop(); }

void BotApiProbe::Start() {
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void BotApiProbe::Stop() {
  stopped_ = true;
  if (!thread_.joinable()) return;
  thread_.request_stop();
  transport_.CancelRequests();
  thread_.join();
}

void BotApiProbe::Run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    const int64_t last_ok = metrics_.delivery().Facts().last_ok_ms;
    if (base::SteadyMillis() - last_ok < interval_.count()) continue;
    lock.unlock();
    bot_.GetMe();  // its answer is counted by the transport
    lock.lock();
  }
}

}  // namespace tablebot::telegram
