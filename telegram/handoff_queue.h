// The hand-off queue: webhook bets handed from the server's request threads to a few
// worker threads. Each member's bets run one after another in arrival order; bets of
// different members run side by side, so one member whose booking waits (a row locked by
// a long transaction, a slow statement) holds up only that member's later bets. Nothing is
// overwritten or dropped: every bet pushed before Stop() is run, or handed back by a Stop
// whose deadline came first.
//
// Threads: Push() from any thread; the runner only ever runs on the workers, never for one
// member on two workers at once. Stop() (or the destructor) closes the queue, lets the
// workers finish what is queued (up to its deadline) and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telegram/bet_sink.h"

namespace tablebot::telegram {

class HandoffQueue {
 public:
  using Runner = std::function<void(const IncomingBet&)>;
  // Told of a bet whose runner threw, with what it threw; it must answer the member and
  // write the operator's line (it runs on the worker, and must not throw itself).
  using Failed = std::function<void(const IncomingBet&, const std::string& what)>;
  using Deadline = std::chrono::steady_clock::time_point;

  // Enough for the members who bet at the same moment to book together (the bookings of
  // the workers share group commits), few enough to leave the pool connections to spare.
  static constexpr int kDefaultWorkers = 4;

  // Starts the workers at once; they sleep until a bet arrives.
  explicit HandoffQueue(Runner runner, int workers = kDefaultWorkers, Failed failed = {});
  ~HandoffQueue();
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Queues one bet; false once the queue is closed (the caller then runs it itself).
  bool Push(IncomingBet bet);

  // Closes the queue, lets the workers run what is queued until `deadline`, and joins them
  // (a bet already running finishes). Returns the bets that were still queued at the
  // deadline, not run, for the caller to report. Idempotent.
  std::vector<IncomingBet> Stop(Deadline deadline = Deadline::max());

  // Bets queued or running, not yet finished.
  size_t Pending() const;

 private:
  void Work(std::stop_token stop);
  // The oldest queued bet whose member no worker is running; end() when none. mutex_ held.
  std::deque<IncomingBet>::iterator NextRunnable();

  Runner runner_;
  Failed failed_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<IncomingBet> queue_;
  std::set<std::string> running_members_;
  bool closed_ = false;
  bool stopping_ = false;              // the deadline passed: workers take no further bet
  std::vector<std::jthread> workers_;  // last member: they start after the others exist
};

}  // namespace tablebot::telegram
