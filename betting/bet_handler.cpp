#include "betting/bet_handler.h"

#include <optional>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/sides.h"

namespace tablebot::betting {

std::string ClosedGameRefusal(const std::string& game) {
  return "<strong>❌【投注失败】❌\r\n\r\n第" + base::EscapeHtml(game) +
         "局已封盘，本次下注未入账</strong>";
}

BetHandler::BetHandler(store::Catalogue& catalogue, telegram::OutboundQueue& outbound,
                       base::RuntimeState& state, const base::MessageTexts& texts,
                       base::OperatorLog& log)
    : catalogue_(catalogue),
      outbound_(outbound),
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
  Reply reply;
  {
    std::lock_guard serial(booking_mutex_);
    reply = CheckAndBook(items, bet);
  }
  Send(std::move(reply), bet);
}

BetHandler::Reply BetHandler::CheckAndBook(const std::vector<BetItem>& items,
                                           const telegram::IncomingBet& bet) {
  // One read feeds every check. When it fails the message is not booked: its checks
  // would otherwise run against stakes of 0 and let through what the limits forbid.
  const std::optional<store::GameStakes> stakes =
      catalogue_.ReadGameStakes(bet.game_number, bet.member_id);
  if (!stakes) {
    log_.AppendLog("bet not booked: the stakes of game " + bet.game_number +
                   " could not be read (member " + bet.member_id + ")");
    return Reply::Text(kTemporarilyUnavailableRefusal);
  }

  // Item checks, in message order. A refusal here ends the message.
  const HeldMainSides held{StakeOn(stakes->member_on_side, Side::kBanker) > 0,
                           StakeOn(stakes->member_on_side, Side::kPlayer) > 0};
  const ItemVerdict verdict = CheckItems(items, held);
  if (verdict.refusal) return Reply::Encoded(RefusalText(*verdict.refusal));
  if (verdict.unknown_token) return Reply::Text(base::texts::kUnknownTokenRefusal);

  SideTotals totals;
  for (const PlacedStake& placed : verdict.stakes) totals[placed.side] += placed.stake;
  if (std::optional<std::string> refusal = CheckStakes(verdict.stakes, totals, *stakes)) {
    return Reply::Text(*refusal);
  }

  std::vector<BetRecord> records;
  records.reserve(verdict.stakes.size());
  for (const PlacedStake& placed : verdict.stakes) {
    const SideInfo& info = InfoOf(placed.side);
    records.push_back({bet.game_number, bet.member_id, placed.stake, std::string(info.fangwei),
                       info.odds, bet.member_name});
  }
  // Not refused: the total is within the member's 32-bit balance.
  return Book(records, static_cast<int32_t>(totals.Total()),
              ComposeConfirmationBody(totals, confirmation_), bet);
}

void BetHandler::Send(Reply reply, const telegram::IncomingBet& bet) {
  if (reply.kind == Reply::kNone) return;
  telegram::OutboundMessage message{.game = bet.game_number,
                                    .member_id = bet.member_id,
                                    .member_name = bet.member_name,
                                    .reply_id = bet.message_id};
  const std::string& id = bet.message_id;
  switch (reply.kind) {
    case Reply::kNone:
      return;
    case Reply::kText:
      message.kind = telegram::OutboundKind::kRefusal;
      message.merge_text = reply.text;
      message.send = [text = std::move(reply.text), id](telegram::rg_bot8& bot) {
        return bot.SendReplyText(text, id);
      };
      break;
    case Reply::kEncoded:
      message.kind = telegram::OutboundKind::kRefusal;
      message.merge_text = base::UrlDecodeText(reply.text);
      message.send = [text = std::move(reply.text), id](telegram::rg_bot8& bot) {
        return bot.SendReplyEncoded(text, id);
      };
      break;
    case Reply::kConfirmation:
      message.kind = telegram::OutboundKind::kConfirmation;
      message.merge_text = std::move(reply.stakes);
      message.balance = reply.balance;
      message.send = [text = std::move(reply.text), id](telegram::rg_bot8& bot) {
        return bot.SendConfirmationReply(text, id);
      };
      break;
  }
  outbound_.Enqueue(std::move(message));
}

}  // namespace tablebot::betting
