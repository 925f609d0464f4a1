// Group commit: the bookings of several messages in one transaction.
//
// A commit costs the same for one booking as for fifty, so bookings that arrive together
// share it. Each message still gets exactly what BookBets would give it: its game must be
// open, its delivery must not have been booked before (nor earlier in the same batch), and
// its own conditional debit decides whether the balance covers it. A refusal writes
// nothing, so it needs no savepoint and never touches another message's booking. Only a
// failed statement (a lost connection, a deadlock, a row the server refuses) ends the
// batch: everything is rolled back and each message is booked on its own.
#include <map>
#include <set>
#include <span>
#include <string_view>

#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {
namespace {

using statements::kBetNotListed;
using statements::kGameStateForBooking;

// The debit and the turnover of one message in one round trip; matches no row when the
// balance does not cover the total.
constexpr std::string_view kDebitWithTurnover =
    "UPDATE user SET yue=yue-?, liushui=liushui+? WHERE userid=? AND yue>=?";

// Statements over several rows come in these sizes only, largest first: a connection then
// prepares at most three texts of each kind, whatever the size of the batch.
constexpr size_t kChunkSizes[] = {16, 4, 1};

enum class RowsStatement { kCausesBooked, kInsertBets, kInsertLedger, kReadBalances };

std::string BuildText(RowsStatement kind, size_t rows) {
  std::string_view head, group, separator = ", ", tail;
  switch (kind) {
    case RowsStatement::kCausesBooked:
      head = "SELECT cause FROM ledger WHERE cause IN (", group = "?", tail = ")";
      break;
    case RowsStatement::kInsertBets:
      head = "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv, zhuangtai) VALUES ";
      group = "(?, ?, ?, ?, ?, now(), ?, ?)";
      break;
    case RowsStatement::kInsertLedger:
      head = "INSERT INTO ledger (userid, amount, kind, cause, ju, note, time) VALUES ";
      group = "(?, ?, ?, ?, ?, ?, now())";
      break;
    case RowsStatement::kReadBalances:
      head = "SELECT userid, yue FROM user WHERE userid IN (", group = "?", tail = ")";
      break;
  }
  std::string text(head);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text += separator;
    text += group;
  }
  text += tail;
  return text;
}

// The statement text of `kind` for one of the chunk sizes.
const std::string& TextFor(RowsStatement kind, size_t rows) {
  static const std::map<std::pair<RowsStatement, size_t>, std::string> texts = [] {
    std::map<std::pair<RowsStatement, size_t>, std::string> built;
    for (RowsStatement kind : {RowsStatement::kCausesBooked, RowsStatement::kInsertBets,
                               RowsStatement::kInsertLedger, RowsStatement::kReadBalances}) {
      for (size_t size : kChunkSizes) built[{kind, size}] = BuildText(kind, size);
    }
    return built;
  }();
  return texts.at({kind, rows});
}

// Runs `kind` over `params` (`per_row` values a row) in chunks of the fixed sizes, calling
// `rows_read` with each chunk's result when the statement reads. False when one failed.
template <typename RowsRead>
bool RunInChunks(Database& db, Lease& lease, RowsStatement kind, const std::vector<Param>& params,
                 size_t per_row, RowsRead&& rows_read) {
  const size_t rows = params.size() / per_row;
  size_t at = 0;
  for (size_t size : kChunkSizes) {
    for (; rows - at >= size; at += size) {
      const std::span<const Param> chunk(params.data() + at * per_row, size * per_row);
      const std::string& text = TextFor(kind, size);
      if (kind == RowsStatement::kCausesBooked || kind == RowsStatement::kReadBalances) {
        std::optional<ResultSet> read = db.Query(lease, text, chunk);
        if (!read) return false;
        rows_read(*read);
      } else if (!db.Execute(lease, text, chunk)) {
        return false;
      }
    }
  }
  return true;
}

bool RunInChunks(Database& db, Lease& lease, RowsStatement kind, const std::vector<Param>& params,
                 size_t per_row) {
  return RunInChunks(db, lease, kind, params, per_row, [](ResultSet&) {});
}

}  // namespace

std::vector<BookingResult> Catalogue::BookBatch(const std::vector<BookingRequest>& requests) {
  std::vector<BookingResult> results(requests.size());
  std::vector<size_t> sound;
  sound.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const BookingRequest& r = requests[i];
    // BookBets refuses, and logs, what cannot be booked.
    if (SoundBooking(r.total, r.bets, r.delivery_key)) {
      sound.push_back(i);
    } else {
      results[i] = BookBets(r.member_id, r.total, r.bets, r.delivery_key);
    }
  }
  if (sound.size() > 1 && BookTogether(requests, sound, results)) return results;
  if (sound.size() > 1) {
    db_.log().AppendLog(base::LogLevel::kWarn, "group booking of " + std::to_string(sound.size()) +
                                                   " messages rolled back; booking them one "
                                                   "by one");
  }
  for (size_t i : sound) {
    const BookingRequest& r = requests[i];
    results[i] = BookBets(r.member_id, r.total, r.bets, r.delivery_key);
  }
  return results;
}

bool Catalogue::BookTogether(const std::vector<BookingRequest>& requests,
                             const std::vector<size_t>& sound,
                             std::vector<BookingResult>& results) {
  Lease l = db_.Take();
  if (!l) return false;
  Transaction transaction(db_, l);
  if (!transaction.Began()) return false;

  // Each game's state once, under the shared lock that makes its close wait for this batch.
  std::map<std::string, bool> game_open;
  for (size_t i : sound) {
    const std::string& game = requests[i].bets.front().game_number;
    if (game_open.contains(game)) continue;
    auto state = db_.Query(l, kGameStateForBooking, {game});
    if (!state) return false;
    game_open[game] = state->HasRow() && state->ColumnText("state") == kGameOpen;
  }

  // Deliveries booked before, read together; a delivery twice in the batch books once.
  std::vector<size_t> open;
  std::vector<Param> causes;
  for (size_t i : sound) {
    if (!game_open[requests[i].bets.front().game_number]) {
      results[i] = {BookingOutcome::kGameClosed, 0};
      continue;
    }
    open.push_back(i);
    causes.emplace_back("stake:" + requests[i].delivery_key);
  }
  std::set<std::string> booked;
  if (!RunInChunks(db_, l, RowsStatement::kCausesBooked, causes, 1, [&](ResultSet& rows) {
        for (; rows.HasRow(); rows.NextRow()) booked.insert(rows.ColumnText("cause"));
      })) {
    return false;
  }

  // The debits in arrival order: a member's earlier message is the one the balance covers.
  std::vector<size_t> debited;
  for (size_t k = 0; k < open.size(); ++k) {
    const size_t i = open[k];
    if (!booked.insert(causes[k].text()).second) {
      results[i] = {BookingOutcome::kDuplicate, 0};
      continue;
    }
    const BookingRequest& r = requests[i];
    auto rows = db_.Execute(l, kDebitWithTurnover, {r.total, r.total, r.member_id, r.total});
    if (!rows) return false;
    if (*rows == 0) {
      results[i] = {BookingOutcome::kNotEnoughBalance, 0};
      continue;
    }
    debited.push_back(i);
  }

  if (!debited.empty()) {
    std::vector<Param> bet_values, ledger_values, members;
    std::set<std::string> distinct_members;
    for (size_t i : debited) {
      const BookingRequest& r = requests[i];
      for (const BetRecord& bet : r.bets) {
        // The odds as text, as BookBets stores them.
        for (Param value :
             {Param(bet.member_id), Param(bet.member_name), Param(bet.game_number), Param(bet.side),
              Param(bet.stake), Param::Decimal(FormatAmount(bet.odds)), Param(kBetNotListed)}) {
          bet_values.push_back(std::move(value));
        }
      }
      for (Param value :
           {Param(r.member_id), Param(-int64_t{r.total}), Param("stake"),
            Param("stake:" + r.delivery_key), Param(r.bets.front().game_number), Param("")}) {
        ledger_values.push_back(std::move(value));
      }
      if (distinct_members.insert(r.member_id).second) members.emplace_back(r.member_id);
    }
    if (!RunInChunks(db_, l, RowsStatement::kInsertBets, bet_values, 7) ||
        !RunInChunks(db_, l, RowsStatement::kInsertLedger, ledger_values, 6)) {
      return false;
    }
    // Each member's balance after the batch; after one of their messages it is that plus
    // what their later messages in the batch took (the row stays locked until the commit).
    std::map<std::string, int64_t> balance;
    if (!RunInChunks(db_, l, RowsStatement::kReadBalances, members, 1, [&](ResultSet& rows) {
          for (; rows.HasRow(); rows.NextRow()) {
            balance[rows.ColumnText("userid")] = rows.ColumnInt("yue");
          }
        })) {
      return false;
    }
    for (auto it = debited.rbegin(); it != debited.rend(); ++it) {
      const BookingRequest& r = requests[*it];
      auto found = balance.find(r.member_id);
      if (found == balance.end()) return false;  // debited a moment ago: cannot be missing
      results[*it] = {BookingOutcome::kBooked, static_cast<int32_t>(found->second)};
      found->second += r.total;
    }
  }
  return transaction.Commit();
}

}  // namespace tablebot::store
