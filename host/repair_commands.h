// The operator's repair words, shared by the console and `--run`:
//
//   settle GAME CODES       a missed Result, as the feed's codes ("1,4" or "1/4")
//   refund GAME             a cancelled game the feed never reported
//   status                  the current game's stakes per side, and every game not settled
//   member add ID AMOUNT REASON...     a new member with an opening balance
//   member credit ID AMOUNT REASON...  member debit ID AMOUNT REASON...
//   member show ID          what the admin chat's 查 answers
//   member find TEXT...     members whose last-seen name holds TEXT (the admin chat's 找)
//   audit                   reconcile balances with the ledger (reads only)
//
// settle and refund do the same work as the feed's Result and Cancel, through the same
// code, and change nothing when run again. Every balance change goes through the ledger
// with the reason as its note. Each word logs what it did or why it refused, and its
// outcome carries the same reason.
//
// Threads: the operator's thread; the work runs on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "host/app.h"

namespace tablebot::host {

// nullopt when `words` is not a repair word; else ok when it did its work or found it
// already done, or the error: refused (kRefused, kInvalid for a usage error) or the
// database did not answer.
std::optional<base::Status> RunRepair(App& app, const std::vector<std::string>& words);

enum class RepairOutcome {
  kNotARepairWord,
  kDone,     // it did its work, or found it already done
  kNotDone,  // refused or the database did not answer (RunRepair says why)
};
[[nodiscard]] RepairOutcome RunRepairWord(App& app, const std::vector<std::string>& words);
// True when `words` is one of the repair words (whether or not it succeeded).
bool RunRepairWords(App& app, const std::vector<std::string>& words);

// The words of an operator's line, split at blanks.
std::vector<std::string> SplitWords(const std::string& line);

// An amount of money as the operator may type it: digits, at most two decimals, above 0.
bool IsPlainAmount(const std::string& text);

}  // namespace tablebot::host
