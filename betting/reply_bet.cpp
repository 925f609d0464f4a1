// Reply bets: one bet on one side, made by replying to the current betting prompt.
// They skip the table limits and exposure checks of typed bets, but not the money
// rules: a stake below 1 is refused and the debit never takes a balance below zero.
#include <optional>
#include <tuple>
#include <utility>

#include "base/full_width.h"
#include "base/text_tools.h"
#include "betting/bet_handler.h"
#include "core/sides.h"

namespace tablebot::betting {

namespace {

// The first `units` UTF-16 code units of a UTF-8 text and the rest after them.
std::pair<std::string, std::string> SplitUtf16Units(const std::string& text, size_t units) {
  std::string rest = base::DropUtf16Units(text, units);
  return {text.substr(0, text.size() - rest.size()), rest};
}

// The five sides a reply may name, by their stored text; lucky 6 is not one of them.
std::optional<core::Side> ReplySide(const std::string& name) {
  std::optional<core::Side> side = core::SideOfFangwei(name);
  if (!side || *side == core::Side::kLuckySix) return std::nullopt;
  return side;
}

}  // namespace

void BetHandler::HandleReplyBet(const telegram::IncomingBet& bet) {
  // Full-width digits and signs ("庄１００") read as ASCII, as in typed bets.
  const std::string text = base::FoldFullWidth(bet.text);
  // One character of side, the rest read as the amount; when that reads 0, a
  // two-character side ("庄对", "闲对") and the rest after it.
  auto [side_text, rest] = SplitUtf16Units(text, 1);
  int32_t amount = base::ParseIntPrefix(rest);
  if (amount == 0) {
    std::tie(side_text, rest) = SplitUtf16Units(text, 2);
    amount = base::ParseIntPrefix(rest);
  }
  std::optional<core::Side> side = ReplySide(side_text);
  if (!side) return;
  if (amount < 1) {
    log_.AppendLog("回复下注金额无效，未入账：用户 " + bet.member_id + " 金额 " +
                   std::to_string(amount));
    Reply refused = Reply{}.Refused(base::BetRefusal::kInvalidAmount);
    refused.stakes = "\"" + base::ForLogLine(text) + "\"";
    Report(refused, bet);
    return;
  }

  const core::SideInfo& info = core::InfoOf(*side);
  BetRecord record{bet.game_number,           bet.member_id, amount,
                   std::string(info.fangwei), info.odds,     bet.member_name};
  SideTotals stakes;
  stakes[*side] = amount;
  bool reserved = false;
  std::string unread_why;  // why the stakes could not be read
  {
    // Reply bets move the game's stakes too: the checks of typed bets must count them.
    StakeBook::Hold held = stake_book_.Open(bet.game_number, bet.member_id);
    if (held.loaded()) {
      held.Reserve(stakes);
      reserved = true;
    } else {
      unread_why = held.why();
    }
  }
  const std::string asked = std::string(info.fangwei) + std::to_string(amount);
  Reply reply =
      reserved ? Book({record}, amount, ComposeSideLine(confirmation_, *side, amount), bet, stakes)
               : StakesUnreadable(bet, asked, unread_why);
  reply.stakes = asked;
  Report(reply, bet);
  Send(std::move(reply), bet);
}

}  // namespace tablebot::betting
