// Group commit: the bookings of several messages in one transaction.
//
// A commit and a round trip cost the same for one booking as for fifty, so bookings that
// arrive together share them. Each message still gets exactly what BookBets would give it:
// its game must be open, its delivery must not have been booked before (nor earlier in the
// same batch), and its member's balance must cover it when its turn comes (messages in
// arrival order). The balances are read under an exclusive row lock, so nothing else
// changes them until the commit; the debit itself still holds only while the balance
// covers it, and must match every row it names. A refusal writes nothing, so it needs no
// savepoint and never touches another message's booking. Only a failed statement (a lost
// connection, a deadlock, a row the server refuses, a debit that does not match) ends the
// batch: everything is rolled back and each message is booked on its own.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <errmsg.h>

#include "base/text_tools.h"
#include "store/catalogue.h"
#include "store/statements.h"
#include "store/transaction_retry.h"

namespace tablebot::store {
namespace {

using statements::kBetNotListed;
using statements::kGameStateForBooking;
using statements::kInsertBet;
using statements::kInsertLedger;

constexpr std::string_view kCauseBookedText = "SELECT 1 AS booked FROM ledger WHERE cause=?";

// Statements over several rows come in these sizes only, largest first: a connection then
// prepares at most three texts of each kind, whatever the size of the batch.
constexpr size_t kChunkSizes[] = {16, 4, 1};

enum class RowsStatement { kCausesBooked, kLockBalances, kDebit, kInsertBets, kInsertLedger };

// The debit and turnover of `members` members, each by their own amount and only while
// their balance covers it. Values per member: id, amount (debit); id, amount (turnover);
// id (the row); id, amount (the condition).
std::string DebitText(size_t members) {
  std::string when;
  for (size_t i = 0; i < members; ++i) when += " WHEN ? THEN ?";
  std::string text = "UPDATE user SET yue=yue-CASE userid" + when +
                     " END, liushui=liushui+CASE userid" + when + " END WHERE userid IN (";
  for (size_t i = 0; i < members; ++i) text += i == 0 ? "?" : ", ?";
  return text + ") AND yue>=CASE userid" + when + " END";
}

// A DECIMAL(16,2) as the text protocol writes it ("1000.00", "-5.5") in hundredths;
// nullopt for anything else.
std::optional<int64_t> Hundredths(const std::string& text) {
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  int64_t value = 0;
  int digits = 0, decimals = -1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 17 || decimals >= 2) return std::nullopt;
    value = value * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  if (digits == 0) return std::nullopt;
  for (int d = decimals < 0 ? 0 : decimals; d < 2; ++d) value *= 10;
  return negative ? -value : value;
}

std::string BuildText(RowsStatement kind, size_t rows) {
  std::string_view head, group, separator = ", ", tail;
  switch (kind) {
    case RowsStatement::kCausesBooked:
      head = "SELECT cause FROM ledger WHERE cause IN (", group = "?", tail = ")";
      break;
    case RowsStatement::kInsertBets:
    case RowsStatement::kInsertLedger: {
      // The single-row insert BookBets runs, with its values group repeated.
      const std::string_view one = kind == RowsStatement::kInsertBets ? kInsertBet : kInsertLedger;
      const size_t values = one.find("VALUES ") + 7;
      head = one.substr(0, values), group = one.substr(values);
      break;
    }
    case RowsStatement::kLockBalances:
      head = "SELECT userid, yue FROM user WHERE userid IN (", group = "?";
      tail = ") FOR UPDATE";
      break;
    case RowsStatement::kDebit:
      return DebitText(rows);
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
    for (RowsStatement kind :
         {RowsStatement::kCausesBooked, RowsStatement::kLockBalances, RowsStatement::kDebit,
          RowsStatement::kInsertBets, RowsStatement::kInsertLedger}) {
      for (size_t size : kChunkSizes) built[{kind, size}] = BuildText(kind, size);
    }
    return built;
  }();
  return texts.at({kind, rows});
}

// Calls `run(first, size)` over rows [0, rows) in chunks of the fixed sizes; false as soon
// as one call is.
template <typename Run>
bool ForEachChunk(size_t rows, Run&& run) {
  size_t at = 0;
  for (size_t size : kChunkSizes) {
    for (; rows - at >= size; at += size) {
      if (!run(at, size)) return false;
    }
  }
  return true;
}

// Runs `kind` over `params` (`per_row` values a row, in the statement's order) in chunks,
// calling `rows_read` with each chunk's result when the statement reads. False when one
// failed.
template <typename RowsRead>
bool RunInChunks(Database& db, Lease& lease, RowsStatement kind, const std::vector<Param>& params,
                 size_t per_row, RowsRead&& rows_read) {
  return ForEachChunk(params.size() / per_row, [&](size_t at, size_t size) {
    const std::span<const Param> chunk(params.data() + at * per_row, size * per_row);
    const std::string& text = TextFor(kind, size);
    if (kind == RowsStatement::kCausesBooked || kind == RowsStatement::kLockBalances) {
      std::optional<ResultSet> read = db.Query(lease, text, chunk);
      if (!read) return false;
      rows_read(*read);
      return true;
    }
    return db.Execute(lease, text, chunk).has_value();
  });
}

bool RunInChunks(Database& db, Lease& lease, RowsStatement kind, const std::vector<Param>& params,
                 size_t per_row) {
  return RunInChunks(db, lease, kind, params, per_row, [](ResultSet&) {});
}

}  // namespace

std::vector<BookingResult> Catalogue::BookBatch(const std::vector<BookingRequest>& requests) {
  std::vector<BookingResult> results(requests.size());
  if (!FenceServing("booking of " + std::to_string(requests.size()) + " messages")) {
    return results;  // every one kFailed: nothing booked
  }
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
  // The batch's own outcomes when its commit's outcome was unknown: the messages it booked.
  std::vector<BookingResult> unresolved;
  if (sound.size() > 1) {
    RetryPauses retry;
    for (;;) {
      Attempt attempt;
      const CommitOutcome outcome = BookTogether(requests, sound, results, attempt);
      if (outcome == CommitOutcome::kCommitted) return results;
      if (outcome == CommitOutcome::kUnknown) {
        // One transaction: any message it debited tells whether all of it committed.
        const auto debited = std::find_if(sound.begin(), sound.end(), [&](size_t i) {
          return results[i].outcome == BookingOutcome::kBooked;
        });
        if (debited == sound.end()) return results;  // it wrote nothing either way
        const std::optional<bool> written =
            Committed(kCauseBookedText, "stake:" + requests[*debited].delivery_key);
        if (written && *written) {
          db_.log().AppendLog(base::LogLevel::kWarn,
                              "group booking: the connection was lost during its commit, and it "
                              "committed");
          return results;
        }
        if (!written) {
          unresolved = results;
          break;
        }
        attempt.error = CR_SERVER_LOST;  // not committed: it may run again
      }
      if (fence_ != nullptr && fence_->Lost()) break;
      if (!retry.Again(attempt.error)) break;
      db_.log().AppendLog(base::LogLevel::kWarn, "group booking aborted by the server (error " +
                                                     std::to_string(attempt.error) +
                                                     "); running it again");
    }
  }
  // Another instance holds the lease: booking one by one would only be refused again.
  if (fence_ != nullptr && fence_->Lost()) {
    for (size_t i : sound) results[i] = BookingResult{};
    return results;
  }
  if (sound.size() > 1) {
    db_.log().AppendLog(base::LogLevel::kWarn, "group booking of " + std::to_string(sound.size()) +
                                                   " messages rolled back; booking them one "
                                                   "by one");
  }
  for (size_t i : sound) {
    const BookingRequest& r = requests[i];
    results[i] = BookBets(r.member_id, r.total, r.bets, r.delivery_key);
    // After a commit nobody could resolve: "already booked" is the batch's own booking
    // (a message booked before the batch was found so inside it), and is confirmed.
    if (!unresolved.empty() && results[i].outcome == BookingOutcome::kDuplicate &&
        unresolved[i].outcome == BookingOutcome::kBooked) {
      const std::optional<std::string> balance = MemberBalance(r.member_id);
      results[i] = {BookingOutcome::kBooked,
                    balance ? base::ParseIntPrefix(*balance) : unresolved[i].new_balance};
    }
  }
  return results;
}

CommitOutcome Catalogue::BookTogether(const std::vector<BookingRequest>& requests,
                                      const std::vector<size_t>& sound,
                                      std::vector<BookingResult>& results, Attempt& attempt) {
  Lease l = db_.Take();
  if (!l) return CommitOutcome::kFailed;
  Transaction transaction(db_, l);
  // Every way out before the commit rolls back; the error tells whether to run again.
  const auto failed = [&] {
    attempt.error = db_.LastError(l);
    return CommitOutcome::kFailed;
  };
  if (!transaction.Began()) return failed();

  // Each game's state once, under the shared lock that makes its close wait for this batch.
  std::map<std::string, bool> game_open;
  for (size_t i : sound) {
    const std::string& game = requests[i].bets.front().game_number;
    if (game_open.contains(game)) continue;
    auto state = db_.Query(l, kGameStateForBooking, {game});
    if (!state) return failed();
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
    return failed();
  }

  // Every member's balance under an exclusive lock, then the messages in arrival order: a
  // member's earlier message is the one the balance covers.
  std::vector<size_t> candidates;
  std::vector<Param> members;
  std::map<std::string, int64_t> balance;  // hundredths; a member without a row is absent
  std::set<std::string> named;
  for (size_t k = 0; k < open.size(); ++k) {
    const size_t i = open[k];
    if (!booked.insert(causes[k].text()).second) {
      results[i] = {BookingOutcome::kDuplicate, 0};
      continue;
    }
    candidates.push_back(i);
    named.insert(requests[i].member_id);
  }
  for (const std::string& member : named) members.emplace_back(member);  // in key order
  bool readable = true;
  if (!RunInChunks(db_, l, RowsStatement::kLockBalances, members, 1,
                   [&](ResultSet& rows) {
                     for (; rows.HasRow(); rows.NextRow()) {
                       const std::optional<int64_t> yue = Hundredths(rows.ColumnText("yue"));
                       if (!yue) readable = false;
                       balance[rows.ColumnText("userid")] = yue.value_or(0);
                     }
                   }) ||
      !readable) {
    return failed();
  }
  std::vector<size_t> debited;
  std::map<std::string, int64_t> debit;  // the batch's debit of each member
  for (size_t i : candidates) {
    const BookingRequest& r = requests[i];
    auto held = balance.find(r.member_id);
    if (held == balance.end() || held->second < int64_t{r.total} * 100) {
      results[i] = {BookingOutcome::kNotEnoughBalance, 0};
      continue;
    }
    held->second -= int64_t{r.total} * 100;
    debit[r.member_id] += r.total;
    // The integer part of the balance after this message, as BookBets reports it.
    results[i] = {BookingOutcome::kBooked,
                  static_cast<int32_t>(std::min<int64_t>(held->second / 100, INT32_MAX))};
    debited.push_back(i);
  }
  if (debited.empty()) return transaction.Finish();

  const std::vector<std::pair<std::string, int64_t>> debits(debit.begin(), debit.end());
  const bool all_debited = ForEachChunk(debits.size(), [&](size_t at, size_t size) {
    const auto chunk = std::span(debits).subspan(at, size);
    std::vector<Param> values;
    values.reserve(7 * size);
    for (int part = 0; part < 2; ++part) {  // the debit's CASE, then the turnover's
      for (const auto& [member, amount] : chunk) {
        values.emplace_back(member);
        values.emplace_back(amount);
      }
    }
    for (const auto& [member, amount] : chunk) values.emplace_back(member);
    for (const auto& [member, amount] : chunk) {
      values.emplace_back(member);
      values.emplace_back(amount);
    }
    // Matches every member it names, or one was refused by its condition after all.
    const std::optional<uint64_t> matched =
        db_.Execute(l, TextFor(RowsStatement::kDebit, size), std::span<const Param>(values));
    return matched && *matched == size;
  });
  if (!all_debited) return failed();

  std::vector<Param> bet_values, ledger_values;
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
  }
  if (!RunInChunks(db_, l, RowsStatement::kInsertBets, bet_values, 7) ||
      !RunInChunks(db_, l, RowsStatement::kInsertLedger, ledger_values, 6)) {
    return failed();
  }
  if (!HoldsFence(l, "group booking of " + std::to_string(debited.size()) + " messages")) {
    return CommitOutcome::kFailed;
  }
  const CommitOutcome outcome = transaction.Finish();
  if (outcome == CommitOutcome::kFailed) return failed();
  return outcome;
}

}  // namespace tablebot::store
