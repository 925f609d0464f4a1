#include "betting/stake_book.h"

#include <algorithm>
#include <vector>

namespace tablebot::betting {

StakeBook::Hold::Hold(std::unique_lock<std::mutex> lock, GameStakes* game, std::string member_id)
    : lock_(std::move(lock)), game_(game), member_id_(std::move(member_id)) {
  if (game_ == nullptr) return;
  auto found = game_->members.find(member_id_);
  if (found != game_->members.end()) member_ = &found->second;
}

void StakeBook::Hold::Reserve(const SideTotals& stakes) {
  MemberStakes& member = game_->members[member_id_];
  for (const core::SideInfo& info : core::kSides) {
    game_->on_side[info.side] += stakes[info.side];
    member.on_side[info.side] += stakes[info.side];
  }
  member.total += stakes.Total();
  member_ = &member;
  ++game_->in_flight;
}

StakeBook::Hold StakeBook::Open(const std::string& game, const std::string& member_id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto found = games_.find(game);
    if (found == games_.end()) break;
    GameStakes& stakes = found->second;
    if (!stakes.stale) {
      stakes.last_use = ++uses_;
      return Hold(std::move(lock), &stakes, member_id);
    }
    if (stakes.in_flight == 0) {
      games_.erase(found);
      break;
    }
    booking_ended_.wait(lock);
  }

  // Loaded under the lock: no bet of any game is checked before the stakes are complete.
  const base::Outcome<std::vector<store::MemberSideStake>> rows =
      catalogue_.ReadStakesByMember(game);
  if (!rows) {
    Hold unloaded(std::move(lock), nullptr, member_id);
    unloaded.why_ = rows.error().reason;
    return unloaded;
  }
  GameStakes& stakes = games_[game];
  for (const store::MemberSideStake& row : *rows) {
    MemberStakes& member = stakes.members[row.member_id];
    member.total += row.amount;
    if (const std::optional<core::Side> side = core::SideOfFangwei(row.side)) {
      stakes.on_side[*side] += row.amount;
      member.on_side[*side] += row.amount;
    }
  }
  stakes.last_use = ++uses_;
  Evict(game);
  return Hold(std::move(lock), &stakes, member_id);
}

void StakeBook::Keep(const std::string& game) {
  std::lock_guard lock(mutex_);
  auto found = games_.find(game);
  if (found == games_.end()) return;
  --found->second.in_flight;
  booking_ended_.notify_all();
}

void StakeBook::Release(const std::string& game, const std::string& member_id,
                        const SideTotals& stakes, bool outcome_unknown) {
  std::lock_guard lock(mutex_);
  auto found = games_.find(game);
  if (found == games_.end()) return;
  GameStakes& book = found->second;
  MemberStakes& member = book.members[member_id];
  for (const core::SideInfo& info : core::kSides) {
    book.on_side[info.side] -= stakes[info.side];
    member.on_side[info.side] -= stakes[info.side];
  }
  member.total -= stakes.Total();
  --book.in_flight;
  if (outcome_unknown) book.stale = true;
  booking_ended_.notify_all();
}

void StakeBook::Evict(const std::string& in_use) {
  while (games_.size() > kGamesKept) {
    auto oldest = games_.end();
    for (auto it = games_.begin(); it != games_.end(); ++it) {
      if (it->second.in_flight > 0 || it->first == in_use) continue;
      if (oldest == games_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    }
    if (oldest == games_.end()) return;  // every other game has a booking in flight
    games_.erase(oldest);
  }
}

}  // namespace tablebot::betting
