// What the operator and a cancelled game change: cancelling a game and refunding its
// stakes, the lists the operator's status shows, and balance changes by hand. Every change
// of a balance writes its ledger row in the same transaction, under a unique cause.
#include <cstdlib>

#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {

namespace {

using statements::kCredit;
using statements::kInsertLedger;
using statements::kReadBalance;
using statements::kReadGame;

constexpr std::string_view kCancelGame = "UPDATE game SET state=? WHERE ju=? AND state IN (?, ?)";
constexpr std::string_view kGamesAwaitingRefund =
    "SELECT g.ju FROM game g WHERE g.state=? AND EXISTS "
    "(SELECT 1 FROM play p WHERE p.ju=g.ju AND p.peifu IS NULL) ORDER BY g.id";
constexpr std::string_view kUnsettledGames =
    "SELECT g.ju, g.state, COUNT(p.id) AS bets, COALESCE(SUM(p.jine), 0) AS stakes "
    "FROM game g JOIN play p ON p.ju=g.ju WHERE g.state IN (?, ?, ?) "
    "GROUP BY g.id, g.ju, g.state ORDER BY g.id";
constexpr std::string_view kMarkBetRefunded =
    "UPDATE play SET peifu=0 WHERE id=? AND peifu IS NULL";
constexpr std::string_view kConditionalChange =
    "UPDATE user SET yue=yue+? WHERE userid=? AND yue+?>=0";
// The change a cause made before, with the member's balance now.
constexpr std::string_view kLedgerRowOfCause =
    "SELECT l.id, COALESCE(u.yue, 0) AS yue FROM ledger l LEFT JOIN user u ON u.userid=l.userid "
    "WHERE l.cause=?";
// Right after a change and its ledger row, in their transaction.
constexpr std::string_view kBalanceAndLedgerRow =
    "SELECT yue, LAST_INSERT_ID() AS ledger_id FROM user WHERE userid=?";
constexpr std::string_view kInsertMember =
    "INSERT INTO user (userid, yue, liushui) VALUES (?, ?, 0)";

}  // namespace

CancelOutcome Catalogue::CancelGame(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return CancelOutcome::kFailed;
  auto cancelled = db_.Execute(l, kCancelGame, {kGameCancelled, game, kGameOpen, kGameClosed});
  if (!cancelled) return CancelOutcome::kFailed;
  if (*cancelled > 0) return CancelOutcome::kCancelled;
  auto rows = db_.Query(l, kReadGame, {game});
  if (!rows) return CancelOutcome::kFailed;
  if (!rows->HasRow()) return CancelOutcome::kUnknownGame;
  return rows->ColumnText("state") == kGameCancelled ? CancelOutcome::kAlreadyCancelled
                                                     : CancelOutcome::kHasResult;
}

base::Outcome<std::vector<std::string>> Catalogue::GamesAwaitingRefund() {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kGamesAwaitingRefund, {kGameCancelled});
  if (!rows) return rows.error();
  std::vector<std::string> games;
  for (; rows->HasRow(); rows->NextRow()) games.push_back(rows->ColumnText("ju"));
  return games;
}

base::Outcome<std::vector<UnsettledGame>> Catalogue::UnsettledGames() {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kUnsettledGames, {kGameOpen, kGameClosed, kGameResult});
  if (!rows) return rows.error();
  std::vector<UnsettledGame> games;
  for (; rows->HasRow(); rows->NextRow()) {
    games.push_back({rows->ColumnText("ju"), rows->ColumnText("state"),
                     std::strtoll(rows->ColumnText("bets").c_str(), nullptr, 10),
                     std::strtoll(rows->ColumnText("stakes").c_str(), nullptr, 10)});
  }
  return games;
}

PayOutcome Catalogue::RefundBet(int64_t bet_id, const std::string& member_id, int32_t stake,
                                const std::string& game) {
  const std::string cause = "refund:" + std::to_string(bet_id);
  return RunPayment(bet_id, "refund", [&](Lease& l) {
    auto marked = db_.Execute(l, kMarkBetRefunded, {bet_id});
    if (!marked) return MoneyStep::kFailed;
    if (*marked == 0) return MoneyStep::kNothingToWrite;
    auto credited = db_.Execute(l, kCredit, {stake, member_id});
    if (!credited) return MoneyStep::kFailed;
    if (*credited > 0 &&
        !db_.Execute(l, kInsertLedger,
                     {member_id, stake, "refund", cause, game, "game cancelled"})) {
      return MoneyStep::kFailed;
    }
    return MoneyStep::kWritten;
  });
}

AdjustResult Catalogue::RunAdjustment(const std::string& member_id, const std::string& cause,
                                      std::string_view what,
                                      const std::function<AdjustOutcome(Lease&)>& write) {
  AdjustResult result;
  const MoneyResult run = money_.Run(what, [&](MoneyRun& attempt) {
    Lease& l = attempt.lease;
    auto before = db_.Query(l, kLedgerRowOfCause, {cause});
    if (!before) return attempt.Fail(before.error());
    if (before->HasRow()) {
      result.outcome = AdjustOutcome::kAlreadyDone;
      result.new_balance = core::Money::Parse(before->ColumnText("yue")).value_or(core::Money());
      result.ledger_id = std::strtoll(before->ColumnText("id").c_str(), nullptr, 10);
      return MoneyStep::kNothingToWrite;
    }
    result.outcome = write(l);
    if (result.outcome == AdjustOutcome::kFailed) return MoneyStep::kFailed;
    if (result.outcome != AdjustOutcome::kDone) return MoneyStep::kNothingToWrite;
    // Under the row lock the change took: the balance it left and its ledger row.
    auto after = db_.Query(l, kBalanceAndLedgerRow, {member_id});
    if (!after) return attempt.Fail(after.error());
    if (!after->HasRow()) return attempt.Fail({base::ErrorKind::kFailed, "member row vanished"});
    result.new_balance = core::Money::Parse(after->ColumnText("yue")).value_or(core::Money());
    result.ledger_id = std::strtoll(after->ColumnText("ledger_id").c_str(), nullptr, 10);
    attempt.probe = CommitProbe{statements::kCauseBooked, Param(cause), cause};
    return MoneyStep::kWritten;
  });
  switch (run.outcome) {
    case MoneyOutcome::kCommitted:       // what the run that committed read
    case MoneyOutcome::kNothingWritten:  // refused, or done before
      return result;
    case MoneyOutcome::kUnknown:
      return {AdjustOutcome::kFailed,
              {},
              0,
              std::string(what) +
                  ": outcome unknown: the connection was lost during its commit and no "
                  "database node answered (the ledger shows " +
                  cause + " if it committed)"};
    case MoneyOutcome::kFailed:
      break;
  }
  return {AdjustOutcome::kFailed, {}, 0, std::string(what) + " not written: " + run.why.reason};
}

AdjustResult Catalogue::AddMember(const std::string& member_id, const std::string& amount,
                                  const std::string& reason, const std::string& cause) {
  return RunAdjustment(member_id, cause, "opening balance of member " + member_id, [&](Lease& l) {
    auto existing = db_.Query(l, kReadBalance, {member_id});
    if (!existing) return AdjustOutcome::kFailed;
    if (existing->HasRow()) return AdjustOutcome::kMemberExists;
    if (!db_.Execute(l, kInsertMember, {member_id, Param::Decimal(amount)}) ||
        !db_.Execute(l, kInsertLedger,
                     {member_id, Param::Decimal(amount), "opening", cause, "", reason})) {
      return AdjustOutcome::kFailed;
    }
    return AdjustOutcome::kDone;
  });
}

AdjustResult Catalogue::AdjustBalance(const std::string& member_id, const std::string& amount,
                                      const std::string& reason, const std::string& cause) {
  const char* kind = amount.starts_with("-") ? "debit" : "credit";
  return RunAdjustment(
      member_id, cause, std::string(kind) + " of member " + member_id, [&](Lease& l) {
        const Param change = Param::Decimal(amount);
        auto changed = db_.Execute(l, kConditionalChange, {change, member_id, change});
        if (!changed) return AdjustOutcome::kFailed;
        if (*changed == 0) {
          auto existing = db_.Query(l, kReadBalance, {member_id});
          if (!existing) return AdjustOutcome::kFailed;
          return existing->HasRow() ? AdjustOutcome::kNotEnoughBalance : AdjustOutcome::kNoMember;
        }
        if (!db_.Execute(l, kInsertLedger, {member_id, change, kind, cause, "", reason})) {
          return AdjustOutcome::kFailed;
        }
        return AdjustOutcome::kDone;
      });
}

base::Outcome<std::string> Catalogue::MemberBalance(const std::string& member_id) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kReadBalance, {member_id});
  if (!rows) return rows.error();
  return rows->HasRow() ? rows->ColumnText("yue") : "";
}

}  // namespace tablebot::store
