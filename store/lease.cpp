// The group's lease: whoever holds an unexpired row serves the group. Taking it reads the
// row under an exclusive lock, so two instances starting together cannot both win.
#include "store/catalogue.h"

namespace tablebot::store {

namespace {

constexpr std::string_view kReadLease =
    "SELECT owner, expires_at, expires_at > NOW(3) AS live FROM instance_lease "
    "WHERE group_chat=? FOR UPDATE";
constexpr std::string_view kInsertLease =
    "INSERT INTO instance_lease (group_chat, owner, expires_at) "
    "VALUES (?, ?, NOW(3) + INTERVAL ? SECOND)";
constexpr std::string_view kRenewLease =
    "UPDATE instance_lease SET owner=?, expires_at=NOW(3) + INTERVAL ? SECOND WHERE group_chat=?";
constexpr std::string_view kReleaseLease =
    "DELETE FROM instance_lease WHERE group_chat=? AND owner=?";

}  // namespace

LeaseOutcome Catalogue::TakeLease(const std::string& group, const std::string& owner, int seconds,
                                  LeaseHolder* holder,
                                  const std::function<bool(const std::string&)>& holder_gone) {
  Lease l = db_.Take();
  if (!l) return LeaseOutcome::kFailed;
  Transaction transaction(db_, l);
  if (!transaction.Began()) return LeaseOutcome::kFailed;
  auto row = db_.Query(l, kReadLease, {group});
  if (!row) return LeaseOutcome::kFailed;
  if (!row->HasRow()) {
    if (!db_.Execute(l, kInsertLease, {group, owner, seconds})) return LeaseOutcome::kFailed;
  } else if (row->ColumnText("owner") == owner || row->ColumnInt("live") == 0 ||
             (holder_gone && holder_gone(row->ColumnText("owner")))) {
    if (!db_.Execute(l, kRenewLease, {owner, seconds, group})) return LeaseOutcome::kFailed;
  } else {
    if (holder != nullptr) *holder = {row->ColumnText("owner"), row->ColumnText("expires_at")};
    return LeaseOutcome::kHeldByAnother;
  }
  return transaction.Commit() ? LeaseOutcome::kTaken : LeaseOutcome::kFailed;
}

bool Catalogue::ReleaseLease(const std::string& group, const std::string& owner) {
  Lease l = db_.Take();
  return l && db_.Execute(l, kReleaseLease, {group, owner}).has_value();
}

}  // namespace tablebot::store
