// The loop that completes interrupted settlements: games whose result is recorded but not
// yet paid in full (a database outage mid-way, a crash) and results the database could not
// take when they arrived. It runs a pass when started (the database has just connected,
// so this is also the recovery at start) and then every `interval`.
//
// Threads: one std::jthread owned here. Start and Stop from any thread; Stop ends a wait
// at once and joins (a pass in progress finishes its current database call first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "settlement/settlement.h"

namespace tablebot::settlement {

class SettlementRetry {
 public:
  SettlementRetry(Settlement& settlement, std::chrono::milliseconds interval);
  ~SettlementRetry();
  SettlementRetry(const SettlementRetry&) = delete;
  SettlementRetry& operator=(const SettlementRetry&) = delete;

  // Idempotent: a running loop is left as it is.
  void Start();
  // Idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);

  Settlement& settlement_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards thread_ and the waits
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace tablebot::settlement
