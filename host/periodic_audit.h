// The audit while the bot runs: reconciles the money once when started (the database has
// just connected) and then every `interval`, logs the outcome and exports it as metrics
// (tablebot_audit_holds, tablebot_audit_last_run_timestamp_seconds), so that monitoring
// can alert on a disagreement without anyone typing `audit`.
//
// The audit only reads, statement by statement; every balance change commits with its
// ledger row, so each statement sees both or neither and a run beside live betting finds
// no disagreement that is not there.
//
// Threads: one base::PeriodicWorker owned here. Start and Stop from any thread; Stop ends
// a wait at once and joins (a run in progress finishes its current statement first).
#pragma once

#include <chrono>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/periodic_worker.h"
#include "store/catalogue.h"

namespace tablebot::host {

class PeriodicAudit {
 public:
  // An interval of zero or less never starts.
  PeriodicAudit(store::Catalogue& catalogue, base::Metrics& metrics, base::OperatorLog& log,
                std::chrono::seconds interval);
  ~PeriodicAudit();
  PeriodicAudit(const PeriodicAudit&) = delete;
  PeriodicAudit& operator=(const PeriodicAudit&) = delete;

  // Idempotent: a running loop is left as it is.
  void Start();
  // Idempotent.
  void Stop();

  // One audit now, on the caller's thread: logged and exported. True when it held.
  bool RunOnce();

 private:
  store::Catalogue& catalogue_;
  base::Metrics& metrics_;
  base::OperatorLog& log_;
  const std::chrono::seconds interval_;
  base::PeriodicWorker worker_;  // last: stops before the members above go
};

}  // namespace tablebot::host
