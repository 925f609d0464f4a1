// The loop that completes interrupted settlements: games whose result is recorded but not
// yet paid in full (a database outage mid-way, a crash) and results the database could not
// take when they arrived. It runs a pass when started (the database has just connected,
// so this is also the recovery at start) and then every `interval`.
//
// Threads: one base::PeriodicWorker owned here. Start and Stop from any thread; Stop ends
// a wait at once and joins (a pass in progress finishes its current database call first).
#pragma once

#include <chrono>

#include "base/periodic_worker.h"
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
  Settlement& settlement_;
  base::PeriodicWorker worker_;  // last: stops before settlement_ may go
};

}  // namespace tablebot::settlement
