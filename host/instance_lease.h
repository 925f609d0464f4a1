// One running instance per group: the lease row in the database, taken when the database
// connects and renewed by a thread of its own while the instance runs.
//
// A second instance for the same group finds the lease held and starts no services (its
// database command fails with a line naming the holder); a lease left by a crashed
// instance expires after `seconds` and is then taken over, or at once when the holder was
// a process of this machine (same host and process namespace) that no longer exists.
//
// While it holds the lease it keeps `fence` up to date: the fencing number it took, and
// each renewal the database confirmed (measured from when it was sent). A renewal that
// finds another holder, or no renewal confirmed within the lease time, loses the fence
// for good (LeaseFence::Lose): the program must stop serving and exit with
// kLeaseLostExitStatus. A renewal that fails leaves the instance fenced from half the
// lease time on (LeaseFence::Serving) and is tried again every second meanwhile.
//
// Threads: Acquire and Release from the operator's thread; the renewal thread is owned
// here and ends in Release (or the destructor). The fence's lost handler may run on the
// renewal thread, so it must not call Release.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "base/outcome.h"
#include "base/periodic_worker.h"
#include "host/exit_status.h"
#include "store/catalogue.h"

namespace tablebot::host {

// This process as a lease owner: host:pid:start-ms:pid-namespace.
std::string LeaseOwnerName();
// True only when `owner` names a process of this host and process namespace that has
// ended; any doubt (another machine, an older owner format) reads as alive.
bool LeaseOwnerHasEnded(const std::string& owner);

// The exit status of a program that lost the lease while it served (host/exit_status.h).
inline constexpr int kLeaseLostExitStatus = kExitLeaseLost;

class InstanceLease {
 public:
  InstanceLease(store::Catalogue& catalogue, base::OperatorLog& log, base::LeaseFence& fence,
                std::string group, int seconds);
  ~InstanceLease();
  InstanceLease(const InstanceLease&) = delete;
  InstanceLease& operator=(const InstanceLease&) = delete;

  // Takes the lease and starts renewing it. The error (also logged) when another instance
  // holds it (kRefused, naming the holder) or the database did not answer (kFailed).
  // `quiet_when_held`: no line when another instance holds it (a standby asking again and
  // again).
  base::Status Acquire(bool quiet_when_held = false);
  // Stops renewing and gives the lease back. Idempotent.
  void Release();

  const std::string& owner() const { return owner_; }

 private:
  // One renewal, on the renewal thread: the pause before the next, or the end when the
  // lease is lost.
  base::PeriodicWorker::Next Renew();

  store::Catalogue& catalogue_;
  base::OperatorLog& log_;
  base::LeaseFence& fence_;
  const std::string group_;
  const int seconds_;
  const std::string owner_;  // host, process and start time: unique per run
  std::mutex mutex_;         // guards held_
  bool held_ = false;
  int64_t fence_number_ = 0;      // set by Acquire before the renewal thread starts
  bool failing_ = false;          // the last renewal failed: the renewal thread's, reset by Acquire
  base::PeriodicWorker renewal_;  // last: stops before the members above go
};

}  // namespace tablebot::host
