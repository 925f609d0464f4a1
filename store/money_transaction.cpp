#include "store/money_transaction.h"

#include <errmsg.h>

#include <chrono>
#include <thread>

#include "store/transaction_retry.h"

namespace tablebot::store {

MoneyResult MoneyTransaction::RunOnce(std::string_view what,
                                      const std::function<MoneyStep(MoneyRun&)>& body,
                                      std::optional<CommitProbe>& probe) {
  MoneyResult result;
  Lease l = db_.Take();
  Transaction transaction(db_, l);
  // Every way out before the commit rolls back; the reason and the server's error number
  // tell whether to run it again.
  const auto failed = [&](base::Error why) {
    result.why = std::move(why);
    result.error = l ? db_.LastError(l) : 0;
    return result;
  };
  if (!transaction.Began()) return failed(transaction.Began().error());
  MoneyRun run{l, std::nullopt, {}};
  switch (body(run)) {
    case MoneyStep::kNothingToWrite:
      result.outcome = MoneyOutcome::kNothingWritten;
      return result;
    case MoneyStep::kFailed:
      if (run.why.reason.empty()) run.why.reason = "a statement failed";
      return failed(run.why);
    case MoneyStep::kWritten:
      break;
  }
  probe = std::move(run.probe);
  // Last, just before COMMIT: a takeover since the write began writes nothing.
  if (base::Status fenced = holds_fence_(l, what); !fenced) return failed(fenced.error());
  switch (transaction.Finish()) {
    case CommitOutcome::kCommitted:
      result.outcome = MoneyOutcome::kCommitted;
      return result;
    case CommitOutcome::kUnknown:
      result.outcome = MoneyOutcome::kUnknown;
      result.why = transaction.error();
      return result;
    case CommitOutcome::kFailed:
      break;
  }
  return failed(transaction.error());
}

MoneyResult MoneyTransaction::Run(std::string_view what,
                                  const std::function<MoneyStep(MoneyRun&)>& body) {
  RetryPauses retry;
  for (;;) {
    std::optional<CommitProbe> probe;
    MoneyResult result = RunOnce(what, body, probe);
    if (result.outcome == MoneyOutcome::kUnknown) {
      // A body that writes names its probe; one that does not cannot be resolved.
      const std::optional<bool> written = probe ? Committed(*probe) : std::nullopt;
      if (!written) return result;
      if (*written) {
        db_.log().AppendLog(base::LogLevel::kWarn,
                            std::string(what) +
                                ": the connection was lost during its commit, and it "
                                "committed (" +
                                probe->label + " found)");
        return {MoneyOutcome::kCommitted, {}, 0};
      }
      // Not committed: nothing of it was written, and it may run again.
      result = {MoneyOutcome::kFailed, result.why, CR_SERVER_LOST};
    }
    if (result.outcome != MoneyOutcome::kFailed || result.Fenced()) return result;
    if (!retry.Again(result.error)) return result;
    db_.log().AppendLog(base::LogLevel::kWarn,
                        std::string(what) + " aborted by the server (error " +
                            std::to_string(result.error) + "); running it again");
  }
}

std::optional<bool> MoneyTransaction::Committed(const CommitProbe& probe) {
  // The lost node's connection comes back reconnected, or moved to a node that answers.
  // Its node may still be applying what the cluster committed: wsrep_sync_wait makes the
  // read wait for that (a server without a cluster refuses or ignores the setting).
  constexpr int kTries = 20;
  for (int tries = 0; tries < kTries; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Lease l = db_.Take();
    if (!l) continue;
    (void)db_.ExecuteText(l, "SET SESSION wsrep_sync_wait=1", /*quiet=*/true);
    auto rows = db_.Query(l, probe.sql, {probe.key});
    (void)db_.ExecuteText(l, "SET SESSION wsrep_sync_wait=0", /*quiet=*/true);
    if (rows) return rows->HasRow();
  }
  return std::nullopt;
}

}  // namespace tablebot::store
