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
  return RunPayment(bet_id, cause, "退款失败，已回滚：注单 ", "refund", [&](Lease& l) {
    auto marked = db_.Execute(l, kMarkBetRefunded, {bet_id});
    if (!marked) return PaymentStep::kFailed;
    if (*marked == 0) return PaymentStep::kAlreadyPaid;
    auto credited = db_.Execute(l, kCredit, {stake, member_id});
    if (!credited) return PaymentStep::kFailed;
    if (*credited > 0 &&
        !db_.Execute(l, kInsertLedger,
                     {member_id, stake, "refund", cause, game, "game cancelled"})) {
      return PaymentStep::kFailed;
    }
    return PaymentStep::kWritten;
  });
}

AdjustOutcome Catalogue::AddMember(const std::string& member_id, const std::string& amount,
                                   const std::string& reason, const std::string& cause) {
  Lease l = db_.Take();
  if (!l) return AdjustOutcome::kFailed;
  Transaction transaction(db_, l);
  if (!transaction.Began()) return AdjustOutcome::kFailed;
  auto existing = db_.Query(l, kReadBalance, {member_id});
  if (!existing) return AdjustOutcome::kFailed;
  if (existing->HasRow()) return AdjustOutcome::kMemberExists;
  if (!db_.Execute(l, kInsertMember, {member_id, Param::Decimal(amount)}) ||
      !db_.Execute(l, kInsertLedger,
                   {member_id, Param::Decimal(amount), "opening", cause, "", reason}) ||
      !HoldsFence(l, "opening balance of member " + member_id) || !transaction.Commit()) {
    return AdjustOutcome::kFailed;
  }
  return AdjustOutcome::kDone;
}

AdjustOutcome Catalogue::AdjustBalance(const std::string& member_id, const std::string& amount,
                                       const std::string& reason, const std::string& cause) {
  Lease l = db_.Take();
  if (!l) return AdjustOutcome::kFailed;
  Transaction transaction(db_, l);
  if (!transaction.Began()) return AdjustOutcome::kFailed;
  const Param change = Param::Decimal(amount);
  auto changed = db_.Execute(l, kConditionalChange, {change, member_id, change});
  if (!changed) return AdjustOutcome::kFailed;
  if (*changed == 0) {
    auto existing = db_.Query(l, kReadBalance, {member_id});
    if (!existing) return AdjustOutcome::kFailed;
    return existing->HasRow() ? AdjustOutcome::kNotEnoughBalance : AdjustOutcome::kNoMember;
  }
  const char* kind = amount.starts_with("-") ? "debit" : "credit";
  if (!db_.Execute(l, kInsertLedger, {member_id, change, kind, cause, "", reason}) ||
      !HoldsFence(l, std::string(kind) + " of member " + member_id) || !transaction.Commit()) {
    return AdjustOutcome::kFailed;
  }
  return AdjustOutcome::kDone;
}

base::Outcome<std::string> Catalogue::MemberBalance(const std::string& member_id) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kReadBalance, {member_id});
  if (!rows) return rows.error();
  return rows->HasRow() ? rows->ColumnText("yue") : "";
}

}  // namespace tablebot::store
