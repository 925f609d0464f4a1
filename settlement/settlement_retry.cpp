#include "settlement/settlement_retry.h"

namespace tablebot::settlement {

SettlementRetry::SettlementRetry(Settlement& settlement, std::chrono::milliseconds interval)
    : settlement_(settlement), interval_(interval) {}

SettlementRetry::~SettlementRetry() { Stop(); }

void SettlementRetry::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void SettlementRetry::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  wake_.notify_all();
  thread.join();
}

void SettlementRetry::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    settlement_.ResumeSettlements();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace tablebot::settlement
