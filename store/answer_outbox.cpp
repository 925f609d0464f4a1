// The answers owed to members: kept, marked sent, and taken over by the next holder of the
// group's lease. A confirmation is kept by the booking itself (booking_batch.cpp).
#include "store/answer_outbox.h"

#include <algorithm>
#include <iterator>

#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {
namespace {

using statements::Done;

constexpr std::string_view kKeepRefusal =
    "INSERT IGNORE INTO answer_outbox (cause, group_chat, fence, kind, form, ju, userid, name, "
    "reply_to, body, merge_text, balance, created_at) "
    "VALUES (?, ?, ?, 'refusal', ?, ?, ?, ?, ?, ?, ?, 0, now(3))";
// Without locks: most of the time no earlier holder owes anything, and the locking read
// below would hold the bookings' inserts of this holder's answers for nothing.
constexpr std::string_view kAnyOwedBefore =
    "SELECT COUNT(*) AS owed FROM answer_outbox WHERE group_chat=? AND state='waiting' AND fence<?";
constexpr std::string_view kPruneSettled =
    "DELETE FROM answer_outbox WHERE settled_at < now(3) - INTERVAL ? DAY LIMIT 1000";
constexpr std::string_view kExpireWaiting =
    "UPDATE answer_outbox SET state='expired', settled_at=now(3) "
    "WHERE group_chat=? AND state='waiting' AND fence<? "
    "AND created_at < now(3) - INTERVAL ? SECOND";
constexpr std::string_view kReadWaiting =
    "SELECT cause, kind, form, ju, userid, name, reply_to, body, merge_text, balance "
    "FROM answer_outbox WHERE group_chat=? AND state='waiting' AND fence<? "
    "ORDER BY created_at, cause FOR UPDATE";
constexpr std::string_view kTakeWaiting =
    "UPDATE answer_outbox SET fence=? WHERE group_chat=? AND state='waiting' AND fence<?";

// A batch of marks is one statement: its IN list has the first of these sizes that holds
// it, filled up by repeating its last cause (a cause named twice is marked once), so a
// connection prepares at most five texts. A batch beyond the largest takes several.
constexpr size_t kSettleSizes[] = {1, 4, 16, 64, 256};

// "UPDATE … WHERE cause IN (?, …)" for `rows` causes; the state and time come first.
std::string SettleText(size_t rows) {
  std::string text =
      "UPDATE answer_outbox SET state=?, settled_at=now(3) WHERE state='waiting' AND cause IN (";
  for (size_t i = 0; i < rows; ++i) text += i == 0 ? "?" : ", ?";
  return text + ")";
}

}  // namespace

Catalogue::AnswerOwner Catalogue::CurrentAnswerOwner() const {
  if (fence_ == nullptr) return {};
  const std::optional<base::LeaseFence::Token> token = fence_->CurrentToken();
  if (!token) return {};
  return {token->group, token->number};
}

base::Status Catalogue::KeepAnswers(const std::vector<StoredAnswer>& answers) {
  if (answers.empty()) return base::Ok();
  const AnswerOwner owner = CurrentAnswerOwner();
  Lease l = db_.Take();
  for (const StoredAnswer& a : answers) {
    base::Status kept =
        Done(db_.Execute(l, kKeepRefusal,
                         {a.cause, owner.group, owner.fence, a.form, a.game, a.member_id,
                          a.member_name, a.reply_to, a.text, a.merge_text}));
    if (!kept) return kept;
  }
  return base::Ok();
}

base::Status Catalogue::SettleAnswers(const std::vector<std::string>& causes, bool sent) {
  if (causes.empty()) return base::Ok();
  Lease l = db_.Take();
  constexpr size_t kLargest = std::end(kSettleSizes)[-1];
  for (size_t at = 0; at < causes.size(); at += kLargest) {
    const size_t rows = std::min(kLargest, causes.size() - at);
    const size_t size = *std::find_if(std::begin(kSettleSizes), std::end(kSettleSizes),
                                      [&](size_t s) { return s >= rows; });
    std::vector<Param> values;
    values.reserve(size + 1);
    values.emplace_back(sent ? "sent" : "given_up");
    for (size_t i = 0; i < size; ++i) values.emplace_back(causes[at + std::min(i, rows - 1)]);
    if (base::Status done = Done(db_.Execute(l, SettleText(size), std::span<const Param>(values)));
        !done) {
      return done;
    }
  }
  return base::Ok();
}

base::Outcome<Catalogue::ClaimedAnswers> Catalogue::ClaimWaitingAnswers(int max_age_seconds) {
  const AnswerOwner owner = CurrentAnswerOwner();
  if (owner.fence == 0) return ClaimedAnswers{};
  Lease l = db_.Take();
  base::Outcome<ResultSet> owed = db_.Query(l, kAnyOwedBefore, {owner.group, owner.fence});
  if (!owed) return owed.error();
  if (!owed->HasRow() || owed->ColumnText("owed") == "0") return ClaimedAnswers{};
  Transaction transaction(db_, l);
  if (!transaction.Began()) return transaction.Began().error();
  ClaimedAnswers claimed;
  base::Outcome<uint64_t> expired = db_.Execute(
      l, kExpireWaiting, {owner.group, owner.fence, int64_t{std::max(max_age_seconds, 0)}});
  if (!expired) return expired.error();
  claimed.expired = static_cast<int64_t>(*expired);
  base::Outcome<ResultSet> rows = db_.Query(l, kReadWaiting, {owner.group, owner.fence});
  if (!rows) return rows.error();
  for (; rows->HasRow(); rows->NextRow()) {
    StoredAnswer a;
    a.cause = rows->ColumnText("cause");
    a.confirmation = rows->ColumnText("kind") == "confirmation";
    a.form = rows->ColumnText("form");
    a.game = rows->ColumnText("ju");
    a.member_id = rows->ColumnText("userid");
    a.member_name = rows->ColumnText("name");
    a.reply_to = rows->ColumnText("reply_to");
    a.text = rows->ColumnText("body");
    a.merge_text = rows->ColumnText("merge_text");
    a.balance = std::strtoll(rows->ColumnText("balance").c_str(), nullptr, 10);
    claimed.answers.push_back(std::move(a));
  }
  if (!claimed.answers.empty()) {
    base::Status taken =
        Done(db_.Execute(l, kTakeWaiting, {owner.fence, owner.group, owner.fence}));
    if (!taken) return taken.error();
  }
  if (base::Status fenced = HoldsFence(l, "answers owed by earlier holders"); !fenced) {
    return fenced.error();
  }
  if (base::Status committed = transaction.Commit(); !committed) return committed.error();
  return claimed;
}

base::Outcome<int64_t> Catalogue::PruneSettledAnswers(int keep_days) {
  Lease l = db_.Take();
  base::Outcome<uint64_t> pruned = db_.Execute(l, kPruneSettled, {int64_t{std::max(keep_days, 1)}});
  if (!pruned) return pruned.error();
  return static_cast<int64_t>(*pruned);
}

}  // namespace tablebot::store
