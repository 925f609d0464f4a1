// The booking rule, for one message (Catalogue::BookBets, a batch of one) and for several
// in one transaction (the group commit).
//
// A commit and a round trip cost the same for one booking as for fifty, so bookings that
// arrive together share them. Each message gets its own outcome by one rule: its game must
// be open, its delivery must not have been booked before (nor earlier in the same batch),
// and its member's balance must cover it when its turn comes (messages in arrival order). The
// balances are read under an exclusive row lock, so nothing else changes them until the commit; the
// debit itself still holds only while the balance covers it, and must match every row it names. A
// refusal writes nothing, so it needs no savepoint and never touches another message's booking.
// Only a failed statement (a lost connection, a deadlock, a row the server refuses, a debit that
// does not match) ends the batch: everything is rolled back and each message is booked again on its
// own. The fence is checked before the first statement and again just before COMMIT.
//
// A batch the server aborted whole (RetryableError) runs again whole first, within a few
// seconds. A commit whose connection was lost (CommitOutcome::kUnknown) is resolved by the
// stake's ledger cause of a message it debited, read back once a node answers: committed
// is booked, not committed runs again. When no node can tell, a batch of one answers
// "failed" (the audit shows the truth), and a larger batch books its messages one by one:
// a message that batch debited and that is then found "already booked" was booked by it,
// and is confirmed with the member's balance.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/text_tools.h"
#include "core/money.h"
#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {
namespace {

using statements::ForEachChunk;
using statements::kBetNotListed;
using statements::kCauseBooked;
using statements::kChunkSizes;
using statements::kGameStateForBooking;
using statements::kInsertAnswer;
using statements::kInsertBet;
using statements::kInsertLedger;

enum class RowsStatement {
  kCausesBooked,
  kLockBalances,
  kDebit,
  kInsertBets,
  kInsertLedger,
  kInsertAnswers
};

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

std::string BuildText(RowsStatement kind, size_t rows) {
  std::string_view head, group, separator = ", ", tail;
  switch (kind) {
    case RowsStatement::kCausesBooked:
      head = "SELECT cause FROM ledger WHERE cause IN (", group = "?", tail = ")";
      break;
    case RowsStatement::kInsertBets:
    case RowsStatement::kInsertLedger:
    case RowsStatement::kInsertAnswers: {
      // The single-row insert, with its values group repeated.
      const std::string_view one = kind == RowsStatement::kInsertBets     ? kInsertBet
                                   : kind == RowsStatement::kInsertLedger ? kInsertLedger
                                                                          : kInsertAnswer;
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
    for (RowsStatement kind : {RowsStatement::kCausesBooked, RowsStatement::kLockBalances,
                               RowsStatement::kDebit, RowsStatement::kInsertBets,
                               RowsStatement::kInsertLedger, RowsStatement::kInsertAnswers}) {
      for (size_t size : kChunkSizes) built[{kind, size}] = BuildText(kind, size);
    }
    return built;
  }();
  return texts.at({kind, rows});
}

// Runs `kind` over `params` (`per_row` values a row, in the statement's order) in chunks,
// calling `rows_read` with each chunk's result when the statement reads. The first failed
// statement's error.
template <typename RowsRead>
base::Status RunInChunks(Database& db, Lease& lease, RowsStatement kind,
                         const std::vector<Param>& params, size_t per_row, RowsRead&& rows_read) {
  return ForEachChunk(params.size() / per_row, [&](size_t at, size_t size) -> base::Status {
    const std::span<const Param> chunk(params.data() + at * per_row, size * per_row);
    const std::string& text = TextFor(kind, size);
    if (kind == RowsStatement::kCausesBooked || kind == RowsStatement::kLockBalances) {
      base::Outcome<ResultSet> read = db.Query(lease, text, chunk);
      if (!read) return read.error();
      rows_read(*read);
      return base::Ok();
    }
    return statements::Done(db.Execute(lease, text, chunk));
  });
}

base::Status RunInChunks(Database& db, Lease& lease, RowsStatement kind,
                         const std::vector<Param>& params, size_t per_row) {
  return RunInChunks(db, lease, kind, params, per_row, [](ResultSet&) {});
}

}  // namespace

// Why `r` cannot be booked as one message (see SoundBooking); "" when it can. Logged as
// before: the operator sees a debit that would not match its bet rows.
std::string Catalogue::UnsoundReason(const BookingRequest& r) {
  if (SoundBooking(r.total, r.bets, r.delivery_key)) return "";
  int64_t stakes = 0;
  for (const auto& bet : r.bets) stakes += bet.stake;
  db_.log().AppendLog(base::LogLevel::kError,
                      "bets of member " + r.member_id + " not booked: their total " +
                          std::to_string(r.total) + " differs from the sum of their stakes " +
                          std::to_string(stakes));
  return "bets not booked: total " + std::to_string(r.total) + ", stakes " +
         std::to_string(stakes) +
         " (one game, a delivery key, no stake below 0 and finite odds are required)";
}

std::vector<BookingResult> Catalogue::BookBatch(const std::vector<BookingRequest>& requests) {
  std::vector<BookingResult> results(requests.size());
  if (requests.empty()) return results;
  const std::string what = requests.size() == 1
                               ? "booking of member " + requests.front().member_id
                               : "booking of " + std::to_string(requests.size()) + " messages";
  if (const base::Status serving = FenceServing(what); !serving) {
    for (BookingResult& r : results) r.reason = serving.error().reason;
    return results;  // every one kFailed: nothing booked
  }
  std::vector<size_t> sound;
  sound.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    if (std::string why = UnsoundReason(requests[i]); !why.empty()) {
      results[i].reason = std::move(why);
    } else {
      sound.push_back(i);
    }
  }
  if (sound.empty()) return results;

  // One transaction through the money runner: run whole again when the server aborted it
  // (each run reads the games' states again, so none books into a game that closed
  // meanwhile), and resolved by a debited message's stake cause when its commit was lost.
  const MoneyResult run = money_.Run(
      what, [&](MoneyRun& attempt) { return BookTogether(requests, sound, results, attempt); });
  if (run.outcome == MoneyOutcome::kCommitted || run.outcome == MoneyOutcome::kNothingWritten) {
    return results;
  }
  // The batch's own outcomes when its commit's outcome stayed unknown: the messages it
  // would have booked.
  std::vector<BookingResult> unresolved;
  if (run.outcome == MoneyOutcome::kUnknown) unresolved = results;

  // Not committed, or not known to be: whatever BookTogether wrote into the results did
  // not happen (or may not have).
  auto failed = [&](size_t i, const std::string& reason) {
    results[i] = BookingResult{BookingOutcome::kFailed, 0, reason};
  };
  // Another instance holds the lease: booking one by one would only be refused again.
  if (run.Fenced() || (fence_ != nullptr && fence_->Lost())) {
    for (size_t i : sound) failed(i, run.why.reason);
    return results;
  }
  if (sound.size() == 1) {
    const BookingRequest& r = requests[sound.front()];
    if (!unresolved.empty()) {
      db_.log().AppendLog(
          base::LogLevel::kError,
          "booking of member " + r.member_id + ", " + std::to_string(r.total) +
              ", outcome unknown: the connection was lost during its commit and no node "
              "answered to tell whether it committed (stake:" +
              r.delivery_key + "); the audit shows it");
      failed(sound.front(),
             "booking outcome unknown: the connection was lost during its "
             "commit and no database node answered");
      return results;
    }
    db_.log().AppendLog(base::LogLevel::kError, "booking of member " + r.member_id + ", " +
                                                    std::to_string(r.total) +
                                                    ", rolled back: " + run.why.reason);
    failed(sound.front(), "booking rolled back: " + run.why.reason);
    return results;
  }
  db_.log().AppendLog(base::LogLevel::kWarn, "group booking of " + std::to_string(sound.size()) +
                                                 " messages rolled back; booking them one "
                                                 "by one");
  for (size_t i : sound) {
    results[i] = BookBatch({requests[i]}).front();
    // After a commit nobody could resolve: "already booked" is the batch's own booking
    // (a message booked before the batch was found so inside it), and is confirmed.
    if (!unresolved.empty() && results[i].outcome == BookingOutcome::kDuplicate &&
        unresolved[i].outcome == BookingOutcome::kBooked) {
      const base::Outcome<std::string> balance = MemberBalance(requests[i].member_id);
      results[i] = {BookingOutcome::kBooked,
                    balance ? base::ParseIntPrefix(*balance) : unresolved[i].new_balance, ""};
    }
  }
  return results;
}

MoneyStep Catalogue::BookTogether(const std::vector<BookingRequest>& requests,
                                  const std::vector<size_t>& sound,
                                  std::vector<BookingResult>& results, MoneyRun& run) {
  Lease& l = run.lease;
  // Every way out before the commit rolls back; the runner tells from the server's error
  // whether to run it again.
  const auto failed = [&](const base::Error& why) { return run.Fail(why); };

  // Each game's state once, under the shared lock that makes its close wait for this batch.
  std::map<std::string, bool> game_open;
  for (size_t i : sound) {
    const std::string& game = requests[i].bets.front().game_number;
    if (game_open.contains(game)) continue;
    auto state = db_.Query(l, kGameStateForBooking, {game});
    if (!state) return failed(state.error());
    game_open[game] = state->HasRow() && state->ColumnText("state") == kGameOpen;
  }

  // Deliveries booked before, read together; a delivery twice in the batch books once.
  std::vector<size_t> open;
  std::vector<Param> causes;
  for (size_t i : sound) {
    if (!game_open[requests[i].bets.front().game_number]) {
      results[i] = {BookingOutcome::kGameClosed, 0, ""};
      continue;
    }
    open.push_back(i);
    causes.emplace_back("stake:" + requests[i].delivery_key);
  }
  std::set<std::string> booked;
  if (base::Status read = RunInChunks(db_, l, RowsStatement::kCausesBooked, causes, 1,
                                      [&](ResultSet& rows) {
                                        for (; rows.HasRow(); rows.NextRow())
                                          booked.insert(rows.ColumnText("cause"));
                                      });
      !read) {
    return failed(read.error());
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
      results[i] = {BookingOutcome::kDuplicate, 0, ""};
      continue;
    }
    candidates.push_back(i);
    named.insert(requests[i].member_id);
  }
  for (const std::string& member : named) members.emplace_back(member);  // in key order
  bool readable = true;
  if (base::Status locked = RunInChunks(db_, l, RowsStatement::kLockBalances, members, 1,
                                        [&](ResultSet& rows) {
                                          for (; rows.HasRow(); rows.NextRow()) {
                                            const std::optional<core::Money> yue =
                                                core::Money::Parse(rows.ColumnText("yue"));
                                            if (!yue) readable = false;
                                            balance[rows.ColumnText("userid")] =
                                                yue ? yue->hundredths() : 0;
                                          }
                                        });
      !locked) {
    return failed(locked.error());
  }
  if (!readable) return failed(base::Fail(base::ErrorKind::kFailed, "a balance could not be read"));
  std::vector<size_t> debited;
  std::map<std::string, int64_t> debit;  // the batch's debit of each member
  for (size_t i : candidates) {
    const BookingRequest& r = requests[i];
    auto held = balance.find(r.member_id);
    if (held == balance.end() || held->second < int64_t{r.total} * 100) {
      results[i] = {BookingOutcome::kNotEnoughBalance, 0, ""};
      continue;
    }
    held->second -= int64_t{r.total} * 100;
    debit[r.member_id] += r.total;
    // The integer part of the balance after this message.
    results[i] = {BookingOutcome::kBooked,
                  static_cast<int32_t>(std::min<int64_t>(held->second / 100, INT32_MAX)), ""};
    debited.push_back(i);
  }
  if (debited.empty()) return MoneyStep::kNothingToWrite;  // every message refused

  const std::vector<std::pair<std::string, int64_t>> debits(debit.begin(), debit.end());
  const base::Status all_debited = ForEachChunk(debits.size(), [&](size_t at, size_t size) {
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
    const base::Outcome<uint64_t> matched =
        db_.Execute(l, TextFor(RowsStatement::kDebit, size), std::span<const Param>(values));
    if (!matched) return base::Status(matched.error());
    if (*matched != size) {
      return base::Status(
          base::Fail(base::ErrorKind::kFailed, "the debit matched " + std::to_string(*matched) +
                                                   " of " + std::to_string(size) + " members"));
    }
    return base::Ok();
  });
  if (!all_debited) return failed(all_debited.error());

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
  if (base::Status inserted = RunInChunks(db_, l, RowsStatement::kInsertBets, bet_values, 7);
      !inserted) {
    return failed(inserted.error());
  }
  if (base::Status inserted = RunInChunks(db_, l, RowsStatement::kInsertLedger, ledger_values, 6);
      !inserted) {
    return failed(inserted.error());
  }
  // The confirmations, with the bookings they answer: one this instance never gets to send
  // is sent by the next holder of the lease.
  std::vector<Param> answer_values;
  const AnswerOwner owner = CurrentAnswerOwner();
  for (size_t i : debited) {
    const BookingRequest& r = requests[i];
    if (!r.confirmation) continue;
    const StoredAnswer& a = r.confirmation->answer;
    const int64_t balance = results[i].new_balance;
    for (Param value : {Param(ConfirmationCause(r.delivery_key)), Param(owner.group),
                        Param(owner.fence), Param("confirmation"), Param(kAnswerConfirmation),
                        Param(a.game), Param(r.member_id), Param(a.member_name), Param(a.reply_to),
                        Param(r.confirmation->before_balance + std::to_string(balance) +
                              r.confirmation->after_balance),
                        Param(a.merge_text), Param(balance)}) {
      answer_values.push_back(std::move(value));
    }
  }
  if (base::Status kept = RunInChunks(db_, l, RowsStatement::kInsertAnswers, answer_values, 12);
      !kept) {
    return failed(kept.error());
  }
  // One transaction: any message it debited tells whether all of it committed.
  const std::string cause = "stake:" + requests[debited.front()].delivery_key;
  run.probe = CommitProbe{kCauseBooked, Param(cause), cause};
  return MoneyStep::kWritten;
}

}  // namespace tablebot::store
