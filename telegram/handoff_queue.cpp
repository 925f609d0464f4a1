#include "telegram/handoff_queue.h"

#include <algorithm>
#include <exception>

namespace tablebot::telegram {

HandoffQueue::HandoffQueue(Runner runner, int workers, Failed failed)
    : runner_(std::move(runner)), failed_(std::move(failed)) {
  const int count = std::max(workers, 1);
  workers_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

HandoffQueue::~HandoffQueue() { Stop(); }

bool HandoffQueue::Push(IncomingBet bet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(bet));
  }
  wake_.notify_all();
  return true;
}

std::vector<IncomingBet> HandoffQueue::Stop(Deadline deadline) {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_.notify_all();
    // Every queued bet was already answered "ok" to Telegram: run them while time allows.
    wake_.wait_until(lock, deadline, [this] { return queue_.empty(); });
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(mutex_);
  std::vector<IncomingBet> left(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.end()));
  queue_.clear();
  return left;
}

size_t HandoffQueue::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_members_.size();
}

std::deque<IncomingBet>::iterator HandoffQueue::NextRunnable() {
  return std::find_if(queue_.begin(), queue_.end(), [this](const IncomingBet& bet) {
    return !running_members_.contains(bet.member_id);
  });
}

void HandoffQueue::Work(std::stop_token stop) {
  // The stop token only ends the wait early; the loop still drains what was queued,
  // because each of those bets was already answered "ok" to Telegram.
  for (;;) {
    IncomingBet bet;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] {
        return stopping_ || (closed_ && queue_.empty()) || NextRunnable() != queue_.end();
      });
      if (stopping_ || (closed_ && queue_.empty())) return;
      const auto next = NextRunnable();
      if (next == queue_.end()) {
        if (stop.stop_requested()) return;
        continue;
      }
      bet = std::move(*next);
      queue_.erase(next);
      running_members_.insert(bet.member_id);
    }
    // A handler that throws must not take the queue down with it, nor leave the member
    // without an answer.
    std::string thrown;
    try {
      if (runner_) runner_(bet);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "an exception of unknown type";
    }
    if (!thrown.empty() && failed_) failed_(bet, thrown);
    {
      std::lock_guard lock(mutex_);
      running_members_.erase(bet.member_id);
    }
    // That member's next bet may go now, and Stop may be waiting for the queue to empty.
    wake_.notify_all();
  }
}

}  // namespace tablebot::telegram
