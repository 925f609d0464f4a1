// The audit: reads only, and says where the money and the bets disagree.
//
// Members: every balance equals the sum of the member's ledger rows (opening balances,
// stakes, payouts, refunds, operator changes). Games: for the bets booked since the ledger
// began, the stakes of a game equal its stake rows and its payouts its payout and refund
// rows. Bets: each belongs to a game the bot knows.
#include "store/catalogue.h"

#include <cstdlib>

namespace tablebot::store {

namespace {

constexpr std::string_view kMemberMismatches =
    "SELECT u.userid, u.yue AS balance, COALESCE(l.total, 0) AS ledger FROM user u "
    "LEFT JOIN (SELECT userid, SUM(amount) AS total FROM ledger GROUP BY userid) l "
    "ON l.userid = u.userid WHERE u.yue <> COALESCE(l.total, 0) "
    "UNION ALL "
    "SELECT l.userid, NULL, SUM(l.amount) FROM ledger l LEFT JOIN user u ON u.userid = l.userid "
    "WHERE u.userid IS NULL GROUP BY l.userid HAVING SUM(l.amount) <> 0";
constexpr std::string_view kCounts =
    "SELECT (SELECT COUNT(*) FROM user) AS members, (SELECT COUNT(*) FROM game) AS games, "
    "(SELECT COUNT(*) FROM play) AS bets";
// Per game, from the bets booked since the ledger began and from the ledger: what was
// staked and what was paid back (payouts and refunds).
constexpr std::string_view kGameMismatches =
    "SELECT g.ju, g.staked, g.paid, COALESCE(l.staked, 0) AS ledger_staked, "
    "COALESCE(l.paid, 0) AS ledger_paid FROM "
    "(SELECT ju, SUM(jine) AS staked, SUM(CASE WHEN peifu IS NULL THEN 0 ELSE jine + peifu END) "
    "AS paid FROM play WHERE id >= (SELECT COALESCE(MIN(first_bet_id), 0) FROM ledger_start) "
    "GROUP BY ju) g "
    "LEFT JOIN (SELECT ju, -SUM(CASE WHEN kind = 'stake' THEN amount ELSE 0 END) AS staked, "
    "SUM(CASE WHEN kind IN ('payout', 'refund') THEN amount ELSE 0 END) AS paid FROM ledger "
    "WHERE kind IN ('stake', 'payout', 'refund') GROUP BY ju) l ON l.ju = g.ju "
    "WHERE g.staked <> COALESCE(l.staked, 0) OR g.paid <> COALESCE(l.paid, 0)";
constexpr std::string_view kBetsWithoutGame =
    "SELECT p.ju, COUNT(*) AS bets FROM play p "
    "WHERE p.id >= (SELECT COALESCE(MIN(first_bet_id), 0) FROM ledger_start) "
    "AND (p.ju = '' OR NOT EXISTS (SELECT 1 FROM game g WHERE g.ju = p.ju)) GROUP BY p.ju";

}  // namespace

AuditReport Catalogue::Audit() {
  AuditReport report;
  Lease l = db_.Take();
  if (!l) {
    report.reason = l.error().reason;
    return report;
  }
  auto counts = db_.Query(l, kCounts);
  auto members = db_.Query(l, kMemberMismatches);
  auto games = db_.Query(l, kGameMismatches);
  auto orphans = db_.Query(l, kBetsWithoutGame);
  for (const auto* read : {&counts, &members, &games, &orphans}) {
    if (!*read) {
      report.reason = read->error().reason;
      return report;
    }
  }
  report.ran = true;
  report.members = std::strtoll(counts->ColumnText("members").c_str(), nullptr, 10);
  report.games = std::strtoll(counts->ColumnText("games").c_str(), nullptr, 10);
  report.bets = std::strtoll(counts->ColumnText("bets").c_str(), nullptr, 10);

  for (; members->HasRow(); members->NextRow()) {
    const std::string balance =
        members->IsNull("balance") ? "no account" : "balance " + members->ColumnText("balance");
    report.problems.push_back("member " + members->ColumnText("userid") + ": " + balance +
                              ", ledger " + members->ColumnText("ledger"));
  }
  for (; games->HasRow(); games->NextRow()) {
    report.problems.push_back(
        "game " + games->ColumnText("ju") + ": bets staked " + games->ColumnText("staked") +
        " and paid " + games->ColumnText("paid") + ", ledger staked " +
        games->ColumnText("ledger_staked") + " and paid " + games->ColumnText("ledger_paid"));
  }
  for (; orphans->HasRow(); orphans->NextRow()) {
    const std::string game = orphans->ColumnText("ju");
    report.problems.push_back(orphans->ColumnText("bets") + " bets of " +
                              (game.empty() ? std::string("no game") : "unknown game " + game));
  }
  return report;
}

}  // namespace tablebot::store
