#include "base/periodic_worker.h"

#include <utility>

namespace tablebot::base {

PeriodicWorker::PeriodicWorker(std::chrono::milliseconds interval, PacingBody body, FirstRun first,
                               std::function<void()> interrupt)
    : interval_(interval),
      body_(std::move(body)),
      first_(first),
      interrupt_(std::move(interrupt)) {}

PeriodicWorker::~PeriodicWorker() { Stop(); }

void PeriodicWorker::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  run_now_ = false;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void PeriodicWorker::RunNow() {
  {
    std::lock_guard lock(mutex_);
    run_now_ = true;
  }
  wake_.notify_all();
}

void PeriodicWorker::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  if (interrupt_) interrupt_();
  wake_.notify_all();
  thread.join();
}

bool PeriodicWorker::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

bool PeriodicWorker::Wait(std::stop_token stop, std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, stop, pause, [this] { return run_now_; });
  run_now_ = false;
  return !stop.stop_requested();
}

void PeriodicWorker::Run(std::stop_token stop) {
  if (first_ == FirstRun::kAfterInterval && !Wait(stop, interval_)) return;
  while (!stop.stop_requested()) {
    const Next next = body_(stop);
    if (next.end || !Wait(stop, next.pause)) return;
  }
}

}  // namespace tablebot::base
