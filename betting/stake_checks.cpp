// The checks that need the game's stakes: the single-side exposure of banker/player and of
// the two pairs, banker and player in one message and the single-member limit.
#include <limits>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/bet_handler.h"

namespace tablebot::betting {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

int32_t SaturatingDouble(int32_t value) {
  int64_t doubled = static_cast<int64_t>(value) * 2;
  if (doubled > kInt32Max) return kInt32Max;
  if (doubled < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(doubled);
}

std::string FillSideExposure(std::string_view side, std::string_view other, int64_t limit,
                             int64_t side_sum, int64_t other_sum) {
  // Side names go in first so that "zzzzzz"/"xxxxxx" never meet the emoji table.
  std::string text = base::ReplaceAll(base::texts::kSideExposureRefusal, "zzzzzz", side);
  text = base::ReplaceAll(text, "xxxxxx", other);
  text = base::ReplaceAll(text, "qqqqqq", std::to_string(limit));
  text = base::ReplaceAll(text, "kkkkkk", std::to_string(side_sum));
  return base::ReplaceAll(text, "yyyyyy", std::to_string(other_sum));
}

std::string FillSideAllowance(std::string_view side, int64_t allowed) {
  std::string text = base::ReplaceAll(base::texts::kSideAllowanceRefusal, "zzzzzz", side);
  return base::ReplaceAll(text, "kkkkkk", std::to_string(allowed));
}

std::string FillSideStake(int64_t limit) {
  return base::ReplaceAll(base::texts::kSideStakeRefusal, "kkkkkk", std::to_string(limit));
}

std::string FillCustomerLimit(int64_t limit, int64_t member_total) {
  std::string text =
      base::ReplaceAll(base::texts::kCustomerLimitRefusal, "ssssss", std::to_string(limit));
  return base::ReplaceAll(text, "dddddd", std::to_string(member_total));
}

// The refusal flag and the pending text of one message: a later refusal replaces an
// earlier one.
struct PendingRefusal {
  bool refused = false;
  std::string text;
  base::BetRefusal reason = base::BetRefusal::kSideLimit;

  void Set(std::string refusal, base::BetRefusal why = base::BetRefusal::kSideLimit) {
    refused = true;
    text = std::move(refusal);
    reason = why;
  }
};

}  // namespace

std::optional<BetHandler::StakeRefusal> BetHandler::CheckStakes(
    const std::vector<PlacedStake>& placed_stakes, const SideTotals& totals,
    const StakeBook::Hold& stakes) {
  const std::shared_ptr<const base::TableConfig> config = state_.config.Get();
  // A later refusal replaces an earlier one; the single-member limit overrides them all.
  PendingRefusal pending;

  // Exposure: the sums are of bets already booked or reserved for the game; this message's
  // stakes count only in its own side totals.
  auto check_main = [&](int32_t stake, core::Side side, core::Side other) {
    const int64_t limit = side_limit_.load();
    if (stake > limit) pending.Set(FillSideStake(limit));
    const int64_t side_sum = stakes.OnSide(side);
    const int64_t other_sum = stakes.OnSide(other);
    if (side_sum + stake <= limit) return;
    // Balanced book: both main sides equal, so the side may take more. The raise is the
    // configured limit doubled (the limit in force doubled when the read fails); it holds
    // until the next game opens and resets it.
    if (side_sum == other_sum) {
      side_limit_.store(SaturatingDouble(ReloadSideLimit()));
      return;
    }
    pending.Set(FillSideExposure(core::InfoOf(side).fangwei, core::InfoOf(other).fangwei, limit,
                                 side_sum, other_sum));
  };
  auto check_pair = [&](int32_t stake, core::Side side, core::Side other) {
    const int64_t limit = side_limit_.load();
    if (stake > limit) pending.Set(FillSideStake(limit));
    const int64_t side_sum = stakes.OnSide(side);
    const int64_t other_sum = stakes.OnSide(other);
    if (side_sum < limit || side_sum == other_sum) return;
    if (side_sum > other_sum) {
      pending.Set(FillSideExposure(core::InfoOf(side).fangwei, core::InfoOf(other).fangwei, limit,
                                   side_sum, other_sum));
      return;
    }
    const int64_t allowed = other_sum - side_sum;
    if (stake > allowed) pending.Set(FillSideAllowance(core::InfoOf(side).fangwei, allowed));
  };

  for (const PlacedStake& placed : placed_stakes) {
    switch (placed.side) {
      case core::Side::kBanker:
        check_main(placed.stake, core::Side::kBanker, core::Side::kPlayer);
        break;
      case core::Side::kPlayer:
        check_main(placed.stake, core::Side::kPlayer, core::Side::kBanker);
        break;
      case core::Side::kBankerPair:
        check_pair(placed.stake, core::Side::kBankerPair, core::Side::kPlayerPair);
        break;
      case core::Side::kPlayerPair:
        check_pair(placed.stake, core::Side::kPlayerPair, core::Side::kBankerPair);
        break;
      case core::Side::kTie:
      case core::Side::kLuckySix:
        break;
    }
  }
  if (totals[core::Side::kBanker] > 0 && totals[core::Side::kPlayer] > 0) {
    pending.Set(texts_.both_main_sides_refusal_text, base::BetRefusal::kBothMainSides);
  }

  const int64_t member_total = stakes.MemberTotal() + totals.Total();
  if (member_total > config->member_limit) {
    return StakeRefusal{FillCustomerLimit(config->member_limit, member_total),
                        base::BetRefusal::kMemberLimit};
  }
  if (pending.refused) return StakeRefusal{pending.text, pending.reason, true};
  return std::nullopt;
}

}  // namespace tablebot::betting
