#include "telegram/handoff_queue.h"

namespace tablebot::telegram {

HandoffQueue::HandoffQueue(Runner runner)
    : runner_(std::move(runner)), worker_([this](std::stop_token stop) { Work(stop); }) {}

HandoffQueue::~HandoffQueue() { Stop(); }

bool HandoffQueue::Push(IncomingBet bet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(bet));
  }
  wake_.notify_one();
  return true;
}

void HandoffQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

size_t HandoffQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void HandoffQueue::Work(std::stop_token stop) {
  // The stop token only ends the wait early; the loop still drains what was queued,
  // because each of those bets was already answered "ok" to Telegram.
  for (;;) {
    IncomingBet bet;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) {
        if (closed_ || stop.stop_requested()) return;
        continue;
      }
      bet = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      if (runner_) runner_(bet);
    } catch (...) {
      // A handler that throws must not take the queue down with it.
    }
  }
}

}  // namespace tablebot::telegram
