// Paying a game's winning bets in chunks: one money transaction per chunk of bet rows,
// each bet still marked paid, credited and caused once in the ledger ("payout:<bet id>").
//
// A chunk locks its bets' rows that are still unpaid (a bet paid before, by an earlier
// pass or another instance before a takeover, is left alone: kAlreadyPaid), marks them
// with their payouts, locks and credits each member once with the sum of their bets
// (members in key order, as bookings lock them), and writes one ledger row per bet of a
// member with an account (a bet of a member without one is only marked, as it always
// was). The fence is checked before each COMMIT; a COMMIT whose answer was lost is
// resolved by a bet row the chunk marked. Statements over several rows come in the fixed
// chunk sizes, so each connection prepares a handful of texts.
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {
namespace {

using statements::ForEachChunk;
using statements::kBetPaid;
using statements::kInsertLedger;

// Bets per transaction: large enough that a commit is a small share of a chunk's time,
// small enough that a chunk's row locks (its bets, its members) are held for tens of
// milliseconds at most, while the next game's bookings wait on the members' rows.
constexpr size_t kBetsPerTransaction = 500;
// A settlement's statements carry many rows: a round trip per hundred bets, not per sixteen.
constexpr size_t kPayoutChunkSizes[] = {100, 16, 4, 1};

enum class PayStatement { kLockUnpaid, kMarkPaid, kLockMembers, kCredit, kInsertLedger };

std::string Repeated(std::string_view group, size_t rows) {
  std::string text;
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text += ", ";
    text += group;
  }
  return text;
}

std::string CaseOf(std::string_view key, size_t rows) {
  std::string text = "CASE " + std::string(key);
  for (size_t i = 0; i < rows; ++i) text += " WHEN ? THEN ?";
  return text + " END";
}

std::string BuildText(PayStatement kind, size_t rows) {
  const std::string marks = Repeated("?", rows);
  switch (kind) {
    case PayStatement::kLockUnpaid:
      return "SELECT id FROM play WHERE id IN (" + marks + ") AND peifu IS NULL FOR UPDATE";
    case PayStatement::kMarkPaid:  // id, payout per row; then the ids
      return "UPDATE play SET peifu=" + CaseOf("id", rows) + " WHERE id IN (" + marks +
             ") AND peifu IS NULL";
    case PayStatement::kLockMembers:
      return "SELECT userid FROM user WHERE userid IN (" + marks + ") FOR UPDATE";
    case PayStatement::kCredit:  // member, amount per row; then the members
      return "UPDATE user SET yue=yue+" + CaseOf("userid", rows) + " WHERE userid IN (" + marks +
             ")";
    case PayStatement::kInsertLedger: {
      const std::string_view one = kInsertLedger;
      const size_t values = one.find("VALUES ") + 7;
      return std::string(one.substr(0, values)) + Repeated(one.substr(values), rows);
    }
  }
  return "";
}

const std::string& TextFor(PayStatement kind, size_t rows) {
  static const std::map<std::pair<PayStatement, size_t>, std::string> texts = [] {
    std::map<std::pair<PayStatement, size_t>, std::string> built;
    for (PayStatement kind :
         {PayStatement::kLockUnpaid, PayStatement::kMarkPaid, PayStatement::kLockMembers,
          PayStatement::kCredit, PayStatement::kInsertLedger}) {
      for (size_t size : kPayoutChunkSizes) built[{kind, size}] = BuildText(kind, size);
    }
    return built;
  }();
  return texts.at({kind, rows});
}

// The values of a CASE statement over `pairs` (key, value): the pairs, then the keys.
std::vector<Param> CaseValues(std::span<const std::pair<Param, Param>> pairs) {
  std::vector<Param> values;
  values.reserve(3 * pairs.size());
  for (const auto& [key, value] : pairs) {
    values.push_back(key);
    values.push_back(value);
  }
  for (const auto& [key, value] : pairs) values.push_back(key);
  return values;
}

// Runs the locking read `kind` over `keys` in chunks, calling `found` with `column` of each
// row it finds.
template <typename Found>
base::Status LockRows(Database& db, Lease& l, PayStatement kind, const std::vector<Param>& keys,
                      std::string_view column, Found&& found) {
  return ForEachChunk(
      keys.size(),
      [&](size_t at, size_t size) -> base::Status {
        auto rows =
            db.Query(l, TextFor(kind, size), std::span<const Param>(keys).subspan(at, size));
        if (!rows) return rows.error();
        for (; rows->HasRow(); rows->NextRow()) found(rows->ColumnText(column));
        return base::Ok();
      },
      kPayoutChunkSizes);
}

// Runs the CASE statement `kind` over `pairs` in chunks; each chunk must match every row
// it names (`rows_named` says what they are, for the reason when one does not).
base::Status RunCase(Database& db, Lease& l, PayStatement kind,
                     const std::vector<std::pair<Param, Param>>& pairs,
                     std::string_view rows_named) {
  return ForEachChunk(
      pairs.size(),
      [&](size_t at, size_t size) -> base::Status {
        const std::vector<Param> values = CaseValues(std::span(pairs).subspan(at, size));
        auto matched = db.Execute(l, TextFor(kind, size), std::span(values));
        if (!matched) return matched.error();
        if (*matched != size) {
          return base::Fail(base::ErrorKind::kFailed, std::to_string(*matched) + " of " +
                                                          std::to_string(size) + " " +
                                                          std::string(rows_named));
        }
        return base::Ok();
      },
      kPayoutChunkSizes);
}

}  // namespace

PayBatch Catalogue::PayBets(const std::vector<PayoutOrder>& orders, const std::string& game) {
  PayBatch batch;
  batch.outcomes.assign(orders.size(), PayOutcome::kFailed);
  for (size_t first = 0; first < orders.size(); first += kBetsPerTransaction) {
    const size_t size = std::min(kBetsPerTransaction, orders.size() - first);
    const std::span<const PayoutOrder> chunk(orders.data() + first, size);
    const std::span<PayOutcome> outcomes(batch.outcomes.data() + first, size);
    const std::string what = size == 1 ? "payout of bet " + std::to_string(chunk.front().bet_id)
                                       : "payout of " + std::to_string(size) + " bets from bet " +
                                             std::to_string(chunk.front().bet_id);
    const MoneyResult run = money_.Run(
        what, [&](MoneyRun& attempt) { return PayChunk(chunk, outcomes, game, attempt); });
    switch (run.outcome) {
      case MoneyOutcome::kCommitted:
      case MoneyOutcome::kNothingWritten:
        continue;
      case MoneyOutcome::kUnknown:
        batch.reason = what +
                       ": the connection was lost during its commit and no node answered to "
                       "tell whether it committed; the settlement retry finds out (a paid bet "
                       "is not paid again)";
        break;
      case MoneyOutcome::kFailed:
        batch.reason = what + " rolled back: " + run.why.reason;
        break;
    }
    std::fill(outcomes.begin(), outcomes.end(), PayOutcome::kFailed);
    batch.fenced = run.Fenced();
    // After a takeover every later chunk would be refused too; the next holder pays them.
    if (batch.fenced) break;
  }
  return batch;
}

MoneyStep Catalogue::PayChunk(std::span<const PayoutOrder> chunk, std::span<PayOutcome> outcomes,
                              const std::string& game, MoneyRun& run) {
  Lease& l = run.lease;
  // The chunk's bets still unpaid, locked until the commit.
  std::vector<Param> ids;
  ids.reserve(chunk.size());
  for (const PayoutOrder& order : chunk) ids.emplace_back(order.bet_id);
  std::set<int64_t> unpaid;
  base::Status locked = LockRows(
      db_, l, PayStatement::kLockUnpaid, ids, "id",
      [&](const std::string& id) { unpaid.insert(std::strtoll(id.c_str(), nullptr, 10)); });
  if (!locked) return run.Fail(locked.error());
  std::vector<const PayoutOrder*> paying;
  std::map<std::string, core::Money> credits;  // per member, in key order
  for (size_t i = 0; i < chunk.size(); ++i) {
    // A bet listed twice is paid once.
    const bool pays = unpaid.erase(chunk[i].bet_id) > 0;
    outcomes[i] = pays ? PayOutcome::kPaid : PayOutcome::kAlreadyPaid;
    if (!pays) continue;
    paying.push_back(&chunk[i]);
    credits[chunk[i].member_id] += chunk[i].credit;
  }
  if (paying.empty()) return MoneyStep::kNothingToWrite;

  if (base::Status marked = MarkPaid(l, paying); !marked) return run.Fail(marked.error());
  std::set<std::string> accounts;
  if (base::Status credited = CreditMembers(l, credits, accounts); !credited) {
    return run.Fail(credited.error());
  }
  // The ledger follows the money: a bet of a member without an account row credits no
  // one, and its payout is only recorded on the bet.
  std::vector<Param> ledger;
  for (const PayoutOrder* order : paying) {
    if (!accounts.contains(order->member_id)) continue;
    for (Param value :
         {Param(order->member_id), Param::Decimal(order->credit.ToDecimal()), Param("payout"),
          Param("payout:" + std::to_string(order->bet_id)), Param(game), Param("")}) {
      ledger.push_back(std::move(value));
    }
  }
  base::Status written = ForEachChunk(
      ledger.size() / 6,
      [&](size_t at, size_t size) {
        return statements::Done(
            db_.Execute(l, TextFor(PayStatement::kInsertLedger, size),
                        std::span<const Param>(ledger).subspan(6 * at, 6 * size)));
      },
      kPayoutChunkSizes);
  if (!written) return run.Fail(written.error());
  // Any bet this chunk marked tells whether all of it committed.
  const int64_t marked_bet = paying.front()->bet_id;
  run.probe = CommitProbe{kBetPaid, Param(marked_bet), "payout:" + std::to_string(marked_bet)};
  return MoneyStep::kWritten;
}

base::Status Catalogue::MarkPaid(Lease& l, const std::vector<const PayoutOrder*>& paying) {
  std::vector<std::pair<Param, Param>> pairs;
  pairs.reserve(paying.size());
  for (const PayoutOrder* order : paying) pairs.emplace_back(order->bet_id, order->payout);
  // Locked unpaid above: each must be marked now.
  return RunCase(db_, l, PayStatement::kMarkPaid, pairs, "bets marked paid");
}

base::Status Catalogue::CreditMembers(Lease& l, const std::map<std::string, core::Money>& credits,
                                      std::set<std::string>& accounts) {
  std::vector<Param> members;
  members.reserve(credits.size());
  for (const auto& [member, credit] : credits) members.emplace_back(member);
  base::Status locked = LockRows(db_, l, PayStatement::kLockMembers, members, "userid",
                                 [&](const std::string& member) { accounts.insert(member); });
  if (!locked) return locked;
  std::vector<std::pair<Param, Param>> pairs;
  for (const auto& [member, credit] : credits) {
    if (accounts.contains(member)) pairs.emplace_back(member, Param::Decimal(credit.ToDecimal()));
  }
  return RunCase(db_, l, PayStatement::kCredit, pairs, "members credited");
}

}  // namespace tablebot::store
