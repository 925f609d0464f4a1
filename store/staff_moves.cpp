// The staff's credits and debits from the admin chat: each message moves money once.
//
// One transaction per message: the member's row is locked first, so a credit, a debit and
// a member's booking on the same balance run one after the other, and a second delivery of
// the same message waits for the first and then finds its recorded outcome (staff_move,
// keyed by the message's cause). A refusal is recorded like a move, so a message refused
// once is answered the same way however often it comes again.
#include <mysqld_error.h>

#include <cstdlib>

#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {

namespace {

using statements::kInsertLedger;

// The member's balance, locked for the transaction, and whether it covers the amount
// (compared by the server, in exact decimals).
constexpr std::string_view kLockBalance =
    "SELECT yue, yue >= ? AS covers FROM user WHERE userid=? FOR UPDATE";
// A locking read: it sees what a concurrent delivery of the same message committed.
constexpr std::string_view kReadStaffMove =
    "SELECT outcome, balance, COALESCE(ledger_id, 0) AS ledger_id FROM staff_move "
    "WHERE cause=? LOCK IN SHARE MODE";
constexpr std::string_view kStaffMoveExists = "SELECT 1 AS found FROM staff_move WHERE cause=?";
constexpr std::string_view kChangeBalance = "UPDATE user SET yue=yue+? WHERE userid=?";
constexpr std::string_view kLastLedgerRow = "SELECT LAST_INSERT_ID() AS id";
constexpr std::string_view kReadBalance = "SELECT yue FROM user WHERE userid=?";
// cause, member, staff, kind, amount, outcome, balance, ledger row (or NULL), note.
constexpr std::string_view kInsertStaffMove =
    "INSERT INTO staff_move (cause, userid, staff_id, kind, amount, outcome, balance, "
    "ledger_id, note, time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, now())";

constexpr const char* kOutcomeDone = "done";
constexpr const char* kOutcomeShort = "short";
constexpr const char* kOutcomeNoMember = "no_member";

StaffMoveOutcome OutcomeOf(const std::string& stored) {
  if (stored == kOutcomeDone) return StaffMoveOutcome::kDone;
  if (stored == kOutcomeShort) return StaffMoveOutcome::kShort;
  return StaffMoveOutcome::kNoMember;
}

// What the statements of one run came to, before the fence check and the commit.
enum class Step { kWritten, kFoundEarlier, kFailed };

// The transaction's statements on `l`: the member's row locked, the cause's earlier outcome
// if it has one, else the move (or refusal) with its ledger row and its record. `result`
// holds the outcome; `stored` the outcome written (kWritten).
Step WriteStaffMove(Database& db, Lease& l, const StaffMoveRequest& request,
                    StaffMoveResult& result, std::string& stored) {
  const Param amount = Param::Decimal(request.amount);
  const Param change = Param::Decimal(request.debit ? "-" + request.amount : request.amount);
  auto failed = [&](const std::string& why) {
    result.reason = why;
    return Step::kFailed;
  };
  auto member = db.Query(l, kLockBalance, {amount, request.member_id});
  if (!member) return failed(member.error().reason);
  auto earlier = db.Query(l, kReadStaffMove, {request.cause});
  if (!earlier) return failed(earlier.error().reason);
  if (earlier->HasRow()) {
    result.outcome = OutcomeOf(earlier->ColumnText("outcome"));
    result.repeated = true;
    result.balance = earlier->ColumnText("balance");
    result.ledger_id = std::strtoll(earlier->ColumnText("ledger_id").c_str(), nullptr, 10);
    return Step::kFoundEarlier;
  }
  const char* kind = request.debit ? "debit" : "credit";
  stored = kOutcomeDone;
  Param ledger_row = Param::Null();
  if (!member->HasRow()) {
    stored = kOutcomeNoMember;
    result.balance = "0";
  } else if (request.debit && member->ColumnText("covers") != "1") {
    stored = kOutcomeShort;
    result.balance = member->ColumnText("yue");
  } else {
    if (!db.Execute(l, kChangeBalance, {change, request.member_id})) {
      return failed("the balance was not changed");
    }
    if (!db.Execute(l, kInsertLedger,
                    {request.member_id, change, kind, request.cause, "", request.note})) {
      return failed("the ledger row was not written");
    }
    auto row = db.Query(l, kLastLedgerRow);
    auto after = db.Query(l, kReadBalance, {request.member_id});
    if (!row || !after) return failed("the new balance could not be read");
    result.ledger_id = std::strtoll(row->ColumnText("id").c_str(), nullptr, 10);
    result.balance = after->ColumnText("yue");
    ledger_row = Param(result.ledger_id);
  }
  if (!db.Execute(l, kInsertStaffMove,
                  {request.cause, request.member_id, request.staff_id, kind, amount, stored,
                   Param::Decimal(result.balance), ledger_row, request.note})) {
    return failed("the staff move was not recorded");
  }
  return Step::kWritten;
}

// How often a delivery that lost the race for its cause runs again to read the winner's
// outcome before giving up.
constexpr int kDuplicateRuns = 3;

}  // namespace

StaffMoveResult Catalogue::MoveByStaff(const StaffMoveRequest& request) {
  const std::string what = std::string(request.debit ? "staff debit" : "staff credit") +
                           " of member " + request.member_id + " (" + request.cause + ")";
  for (int run = 0;; ++run) {
    StaffMoveResult result;
    std::string stored;
    const MoneyResult money = money_.Run(what, [&](MoneyRun& attempt) {
      result = StaffMoveResult{};
      switch (WriteStaffMove(db_, attempt.lease, request, result, stored)) {
        case Step::kFoundEarlier:
          return MoneyStep::kNothingToWrite;
        case Step::kFailed:
          return attempt.Fail({base::ErrorKind::kFailed, result.reason});
        case Step::kWritten:
          break;
      }
      // A refusal is recorded as well: the row under the cause tells for every outcome.
      attempt.probe = CommitProbe{kStaffMoveExists, Param(request.cause), request.cause};
      return MoneyStep::kWritten;
    });
    switch (money.outcome) {
      case MoneyOutcome::kCommitted:
        result.outcome = OutcomeOf(stored);
        return result;
      case MoneyOutcome::kNothingWritten:  // the first delivery's outcome
        return result;
      case MoneyOutcome::kUnknown:
      case MoneyOutcome::kFailed:
        break;
    }
    // Another delivery of the same message recorded it first: the next run reads it.
    if (money.outcome == MoneyOutcome::kFailed && money.error == ER_DUP_ENTRY &&
        run < kDuplicateRuns) {
      continue;
    }
    StaffMoveResult failed;
    failed.reason = money.outcome == MoneyOutcome::kUnknown
                        ? what +
                              ": the connection was lost during its commit and no node "
                              "answered; the same message asked again tells what it did"
                        : what + " not written: " + money.why.reason;
    return failed;
  }
}

}  // namespace tablebot::store
