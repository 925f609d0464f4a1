// The hand-off queue: webhook bets handed from the server's request threads to one worker
// thread, which runs them one after another in arrival order. Nothing is overwritten or
// dropped: every bet pushed before Stop() is run.
//
// Threads: Push() from any thread; the runner only ever runs on the worker. Stop() (or
// the destructor) closes the queue, lets the worker finish every bet already queued and
// joins it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "telegram/bet_sink.h"

namespace tablebot::telegram {

class HandoffQueue {
 public:
  using Runner = std::function<void(const IncomingBet&)>;

  // Starts the worker at once; it sleeps until a bet arrives.
  explicit HandoffQueue(Runner runner);
  ~HandoffQueue();
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Queues one bet; false once the queue is closed (the caller then runs it itself).
  bool Push(IncomingBet bet);

  // Closes the queue, drains it (every queued bet still runs) and joins the worker.
  // Idempotent.
  void Stop();

  // Bets queued and not yet started.
  size_t Pending() const;

 private:
  void Work(std::stop_token stop);

  Runner runner_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<IncomingBet> queue_;
  bool closed_ = false;
  std::jthread worker_;  // last member: starts after the others exist
};

}  // namespace tablebot::telegram
