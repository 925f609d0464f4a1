// The group's lease: whoever holds an unexpired row serves the group. Taking it reads the
// row under an exclusive lock, so two instances starting together cannot both win.
//
// The row's fencing number grows by one with each new holder and is never reset: giving
// the lease back only moves its expiry. The money transactions read it under a shared lock
// just before they commit (HoldsFence), so a takeover waits for a transaction that has
// passed that check, and a transaction checking after a takeover sees the new number.
#include "store/catalogue.h"
#include "store/statements.h"

namespace tablebot::store {

namespace {

constexpr std::string_view kReadLease =
    "SELECT owner, expires_at, expires_at > NOW(3) AS live, fence FROM instance_lease "
    "WHERE group_chat=? FOR UPDATE";
constexpr std::string_view kInsertLease =
    "INSERT INTO instance_lease (group_chat, owner, expires_at, fence) "
    "VALUES (?, ?, NOW(3) + INTERVAL ? SECOND, 1)";
constexpr std::string_view kTakeOverLease =
    "UPDATE instance_lease SET owner=?, expires_at=NOW(3) + INTERVAL ? SECOND, fence=fence+1 "
    "WHERE group_chat=?";
constexpr std::string_view kRenewLease =
    "UPDATE instance_lease SET expires_at=NOW(3) + INTERVAL ? SECOND "
    "WHERE group_chat=? AND owner=? AND fence=?";
constexpr std::string_view kReadHolder =
    "SELECT owner, expires_at FROM instance_lease WHERE group_chat=?";
constexpr std::string_view kReleaseLease =
    "UPDATE instance_lease SET expires_at=NOW(3) - INTERVAL 1 SECOND "
    "WHERE group_chat=? AND owner=?";
constexpr std::string_view kReadFence =
    "SELECT owner, fence FROM instance_lease WHERE group_chat=? LOCK IN SHARE MODE";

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
  int64_t fence = 1;
  if (!row->HasRow()) {
    if (!db_.Execute(l, kInsertLease, {group, owner, seconds})) return LeaseOutcome::kFailed;
  } else if (row->ColumnText("owner") == owner) {
    fence = std::strtoll(row->ColumnText("fence").c_str(), nullptr, 10);
    if (!db_.Execute(l, kRenewLease, {seconds, group, owner, fence})) return LeaseOutcome::kFailed;
  } else if (row->ColumnInt("live") == 0 ||
             (holder_gone && holder_gone(row->ColumnText("owner")))) {
    fence = std::strtoll(row->ColumnText("fence").c_str(), nullptr, 10) + 1;
    if (!db_.Execute(l, kTakeOverLease, {owner, seconds, group})) return LeaseOutcome::kFailed;
  } else {
    if (holder != nullptr) {
      *holder = {row->ColumnText("owner"), row->ColumnText("expires_at"),
                 std::strtoll(row->ColumnText("fence").c_str(), nullptr, 10)};
    }
    return LeaseOutcome::kHeldByAnother;
  }
  if (!transaction.Commit()) return LeaseOutcome::kFailed;
  if (holder != nullptr) *holder = {owner, "", fence};
  return LeaseOutcome::kTaken;
}

LeaseOutcome Catalogue::RenewLease(const std::string& group, const std::string& owner,
                                   int64_t fence, int seconds, LeaseHolder* holder) {
  Lease l = db_.Take();
  if (!l) return LeaseOutcome::kFailed;
  auto renewed = db_.Execute(l, kRenewLease, {seconds, group, owner, fence});
  if (!renewed) return LeaseOutcome::kFailed;
  if (*renewed > 0) return LeaseOutcome::kTaken;
  if (holder != nullptr) {
    auto row = db_.Query(l, kReadHolder, {group});
    if (row && row->HasRow()) *holder = {row->ColumnText("owner"), row->ColumnText("expires_at")};
  }
  return LeaseOutcome::kHeldByAnother;
}

base::Status Catalogue::ReleaseLease(const std::string& group, const std::string& owner) {
  Lease l = db_.Take();
  return statements::Done(db_.Execute(l, kReleaseLease, {group, owner}));
}

void Catalogue::SetFence(base::LeaseFence* fence) { fence_ = fence; }

base::Status Catalogue::FenceServing(std::string_view what) {
  if (fence_ == nullptr) return base::Ok();
  const auto now = base::LeaseFence::Clock::now();
  if (fence_->Serving(now)) return base::Ok();
  if (fence_->Lost()) {
    return base::Fail(base::ErrorKind::kFenced,
                      "the group's lease is lost: " + std::string(what) + " not written");
  }
  const std::string why = "lease not renewed for " +
                          std::to_string(fence_->SinceRenewal(now).count()) +
                          " ms (more than half its time): " + std::string(what) + " not written";
  db_.log().AppendLog(base::LogLevel::kWarn, why);
  return base::Fail(base::ErrorKind::kFenced, why);
}

base::Status Catalogue::HoldsFence(Lease& l, std::string_view what) {
  if (fence_ == nullptr) return base::Ok();
  const std::optional<base::LeaseFence::Token> token = fence_->CurrentToken();
  if (!token) return base::Ok();  // no lease was ever taken: a process that serves nothing
  if (base::Status serving = FenceServing(what); !serving && !fence_->Lost()) return serving;
  if (!fence_->Lost()) {
    auto row = db_.Query(l, kReadFence, {token->group});
    // The transaction fails and is rolled back as any other.
    if (!row) return row.error();
    if (row->HasRow() && row->ColumnText("owner") == token->owner &&
        std::strtoll(row->ColumnText("fence").c_str(), nullptr, 10) == token->number) {
      return base::Ok();
    }
    fence_->Lose("the lease on group " + token->group + " has another holder (" +
                 (row->HasRow() ? row->ColumnText("owner") : std::string("none")) + ")");
  }
  const std::string why = "lease lost: " + std::string(what) + " not written (fencing number " +
                          std::to_string(token->number) + " is no longer the lease's)";
  db_.log().AppendLog(base::LogLevel::kWarn, why);
  return base::Fail(base::ErrorKind::kFenced, why);
}

}  // namespace tablebot::store
