#include "betting/bet_handler.h"

#include <limits>
#include <optional>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/sides.h"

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

  void Set(std::string refusal) {
    refused = true;
    text = std::move(refusal);
  }
};

// A stored side's total in a read of the game's stakes.
int64_t StakeOn(const std::map<std::string, int64_t>& totals, Side side) {
  auto found = totals.find(std::string(InfoOf(side).fangwei));
  return found == totals.end() ? 0 : found->second;
}

}  // namespace

BetHandler::BetHandler(store::Catalogue& catalogue, telegram::rg_bot8& bot,
                       base::RuntimeState& state, const base::MessageTexts& texts,
                       base::OperatorLog& log)
    : catalogue_(catalogue),
      bot_(bot),
      state_(state),
      texts_(texts),
      log_(log),
      confirmation_(ConfirmationTexts::Prepare(texts)) {}

void BetHandler::HandleBetMessage(const telegram::IncomingBet& bet) { RunBetMessage(bet); }

void BetHandler::HandleRelayedBet(const telegram::IncomingBet& bet) {
  log_.AppendLog("传递内容：" + bet.text + "丨" + bet.member_id + "丨" + bet.message_id + "丨" +
                 bet.member_name + "丨" + bet.game_number);
  log_.AppendLog(bet.text + "-" + bet.member_id + "-" + bet.message_id + "-" + bet.member_name +
                 "-" + bet.game_number);
  RunBetMessage(bet);
}

int32_t BetHandler::ReloadSideLimit() {
  std::optional<store::TableConfigRow> row = catalogue_.ReadTableConfig();
  // A failed read, or a table without its row, keeps the limit in force.
  if (!row || !row->present) return side_limit_.load();
  side_limit_.store(row->side_limit);
  return row->side_limit;
}

const std::string& BetHandler::RefusalText(ItemRefusal refusal) const {
  switch (refusal) {
    case ItemRefusal::kMinStake:
      return texts_.min_stake_refusal;
    case ItemRefusal::kBothMainSides:
      return texts_.both_main_sides_refusal;
    case ItemRefusal::kBankerMax:
      return texts_.banker_max_refusal;
    case ItemRefusal::kPlayerMax:
      return texts_.player_max_refusal;
    case ItemRefusal::kTieMax:
      return texts_.tie_max_refusal;
    case ItemRefusal::kSanbaoMax:
      return texts_.sanbao_max_refusal;
    case ItemRefusal::kLuckySixMax:
      return texts_.lucky_six_max_refusal;
    case ItemRefusal::kPairMax:
      break;
  }
  return texts_.pair_max_refusal;
}

void BetHandler::RunBetMessage(const telegram::IncomingBet& bet) {
  const std::vector<BetItem> items = ParseBetItems(bet.text);
  if (items.empty()) return;  // no digits: no bet, no answer

  // One read feeds every check. When it fails the message is not booked: its checks
  // would otherwise run against stakes of 0 and let through what the limits forbid.
  const std::optional<store::GameStakes> stakes =
      catalogue_.ReadGameStakes(bet.game_number, bet.member_id);
  if (!stakes) {
    log_.AppendLog("bet not booked: the stakes of game " + bet.game_number +
                   " could not be read (member " + bet.member_id + ")");
    bot_.SendReplyText(kTemporarilyUnavailableRefusal, bet.message_id);
    return;
  }

  // Item checks, in message order. A refusal here is sent at once and ends the message.
  const HeldMainSides held{StakeOn(stakes->member_on_side, Side::kBanker) > 0,
                           StakeOn(stakes->member_on_side, Side::kPlayer) > 0};
  const ItemVerdict verdict = CheckItems(items, held);
  if (verdict.refusal) {
    bot_.SendReplyEncoded(RefusalText(*verdict.refusal), bet.message_id);
    return;
  }

  const std::shared_ptr<const base::TableConfig> config = state_.config.Get();
  PendingRefusal pending;
  if (verdict.unknown_token) pending.refused = true;

  // Exposure: the sums are of bets already stored for the game; this message's stakes
  // count only in its own side totals.
  SideTotals totals;
  if (!pending.refused) {
    auto check_main = [&](int32_t stake, Side side, Side other) {
      const int64_t limit = side_limit_.load();
      if (stake > limit) pending.Set(FillSideStake(limit));
      const int64_t side_sum = StakeOn(stakes->on_side, side);
      const int64_t other_sum = StakeOn(stakes->on_side, other);
      if (side_sum + stake <= limit) return;
      // Balanced book: both main sides equal, so the side may take more. The raise is
      // the configured limit doubled (the limit in force doubled when the read fails);
      // it holds until the next game opens and resets it.
      if (side_sum == other_sum) {
        side_limit_.store(SaturatingDouble(ReloadSideLimit()));
        return;
      }
      pending.Set(FillSideExposure(InfoOf(side).fangwei, InfoOf(other).fangwei, limit, side_sum,
                                   other_sum));
    };
    auto check_pair = [&](int32_t stake, Side side, Side other) {
      const int64_t limit = side_limit_.load();
      if (stake > limit) pending.Set(FillSideStake(limit));
      const int64_t side_sum = StakeOn(stakes->on_side, side);
      const int64_t other_sum = StakeOn(stakes->on_side, other);
      if (side_sum < limit || side_sum == other_sum) return;
      if (side_sum > other_sum) {
        pending.Set(FillSideExposure(InfoOf(side).fangwei, InfoOf(other).fangwei, limit, side_sum,
                                     other_sum));
        return;
      }
      const int64_t allowed = other_sum - side_sum;
      if (stake > allowed) pending.Set(FillSideAllowance(InfoOf(side).fangwei, allowed));
    };

    for (const PlacedStake& placed : verdict.stakes) {
      totals[placed.side] += placed.stake;
      switch (placed.side) {
        case Side::kBanker:
          check_main(placed.stake, Side::kBanker, Side::kPlayer);
          break;
        case Side::kPlayer:
          check_main(placed.stake, Side::kPlayer, Side::kBanker);
          break;
        case Side::kBankerPair:
          check_pair(placed.stake, Side::kBankerPair, Side::kPlayerPair);
          break;
        case Side::kPlayerPair:
          check_pair(placed.stake, Side::kPlayerPair, Side::kBankerPair);
          break;
        case Side::kTie:
        case Side::kLuckySix:
          break;
      }
    }
    if (totals[Side::kBanker] > 0 && totals[Side::kPlayer] > 0) {
      pending.Set(texts_.both_main_sides_refusal_text);
    }
  }

  const int64_t total = totals.Total();
  if (total == 0) {
    // Nothing to book. A token that is no bet gets told so.
    if (verdict.unknown_token)
      bot_.SendReplyText(base::texts::kUnknownTokenRefusal, bet.message_id);
    return;
  }
  if (total > stakes->balance) pending.Set(config->balance_refusal);

  const int64_t member_total = stakes->member_total + total;
  const int64_t member_limit = config->member_limit;
  if (member_total > member_limit) {
    bot_.SendReplyText(FillCustomerLimit(member_limit, member_total), bet.message_id);
    return;
  }
  if (pending.refused) {
    bot_.SendReplyText(pending.text, bet.message_id);
    return;
  }

  std::vector<BetRecord> records;
  records.reserve(verdict.stakes.size());
  for (const PlacedStake& placed : verdict.stakes) {
    const SideInfo& info = InfoOf(placed.side);
    records.push_back({bet.game_number, bet.member_id, placed.stake, std::string(info.fangwei),
                       info.odds, bet.member_name});
  }
  // Not refused: the total is within the member's 32-bit balance.
  BookAndAnswer(records, static_cast<int32_t>(total),
                ComposeConfirmationBody(totals, confirmation_), bet);
}

}  // namespace tablebot::betting
