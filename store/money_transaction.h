// The one road every write that moves money takes: bookings (one message or a group),
// payouts, refunds and the operator's and staff's credits and debits.
//
// A body writes its statements inside a transaction the runner opens. Then, in this order:
// the fence is checked just before COMMIT (a takeover since the write began rolls it back,
// and it never runs again); a run the server aborted whole (a deadlock or a cluster's
// certification conflict, a lock wait time-out, a node rejoining, the connection lost
// before COMMIT) runs again from its first statement, a few times within a few seconds; a
// COMMIT whose answer was lost is resolved by reading what the run wrote (its unique ledger
// cause, or a row only it marks) on a fresh connection once a node answers: found is
// committed, not found runs again, no answer is kUnknown.
//
// Threads: one runner serves every thread; each Run keeps its state on the caller's stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "store/commit_outcome.h"
#include "store/database.h"

namespace tablebot::store {

// How to tell, after a COMMIT whose answer was lost, whether it committed: `sql` finds a row
// for `key` only when it did. `label` names what was looked for in the log ("stake:1:100").
struct CommitProbe {
  std::string_view sql;
  Param key;
  std::string label;
};

// What one run of a body did inside its open transaction.
enum class MoneyStep {
  kWritten,         // wrote: the fence is checked, then COMMIT
  kNothingToWrite,  // nothing to change (done before, refused by a rule): rolled back, final
  kFailed,          // a statement failed: rolled back; runs again when the server's error allows
};

// Handed to the body on each run; the body fills in `probe` when it writes and `why` when
// it fails.
struct MoneyRun {
  Lease& lease;
  std::optional<CommitProbe> probe;
  base::Error why;
  MoneyStep Fail(base::Error error) {
    why = std::move(error);
    return MoneyStep::kFailed;
  }
};

enum class MoneyOutcome {
  kCommitted,
  kNothingWritten,  // the body's kNothingToWrite
  kFailed,          // rolled back, or never began: nothing of it was written
  kUnknown,         // the COMMIT's answer was lost and no node answered to tell
};

struct [[nodiscard]] MoneyResult {
  MoneyOutcome outcome = MoneyOutcome::kFailed;
  base::Error why;         // kFailed, kUnknown: why; kind kFenced when the lease was lost
  unsigned int error = 0;  // the server's error number behind the last failed run (0: none)
  bool Fenced() const {
    return outcome == MoneyOutcome::kFailed && why.kind == base::ErrorKind::kFenced;
  }
};

// Inside the transaction, just before COMMIT: ok while this instance may still write (it
// holds the group's lease, or serves none); kFenced when another holder has it. `what`
// names the write for the log.
using FenceCheck = std::function<base::Status(Lease&, std::string_view what)>;

class MoneyTransaction {
 public:
  MoneyTransaction(Database& db, FenceCheck holds_fence)
      : db_(db), holds_fence_(std::move(holds_fence)) {}

  // Runs `body` in a transaction until it commits, writes nothing, fails for good or is
  // fenced; `what` names it in the log lines ("payout of bet 12").
  MoneyResult Run(std::string_view what, const std::function<MoneyStep(MoneyRun&)>& body);

  // After a commit of unknown outcome: whether the probe finds its row, read on a fresh
  // connection (on another node when the one in use is lost) once the node has applied
  // what its cluster committed. nullopt when no node answered for ten seconds.
  std::optional<bool> Committed(const CommitProbe& probe);

 private:
  // One run: BEGIN, the body, the fence, COMMIT.
  MoneyResult RunOnce(std::string_view what, const std::function<MoneyStep(MoneyRun&)>& body,
                      std::optional<CommitProbe>& probe);

  Database& db_;
  const FenceCheck holds_fence_;
};

}  // namespace tablebot::store
