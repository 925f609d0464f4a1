#include "betting/bet_handler.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/full_width.h"
#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/bet_grammar.h"
#include "core/sides.h"

namespace tablebot::betting {

namespace {

base::BetRefusal RefusalOf(ItemRefusal refusal) {
  switch (refusal) {
    case ItemRefusal::kMinStake:
      return base::BetRefusal::kMinStake;
    case ItemRefusal::kBothMainSides:
      return base::BetRefusal::kBothMainSides;
    default:
      return base::BetRefusal::kSideMaximum;
  }
}

// "庄100 闲50": the stakes as the member placed them.
std::string StakesText(const std::vector<PlacedStake>& stakes) {
  std::string out;
  for (const PlacedStake& placed : stakes) {
    if (!out.empty()) out += ' ';
    out += core::InfoOf(placed.side).fangwei;
    out += std::to_string(placed.stake);
  }
  return out;
}

}  // namespace

std::string ClosedGameRefusal(const std::string& game) {
  return "<strong>❌【投注失败】❌\r\n\r\n第" + base::EscapeHtml(game) +
         "局已封盘，本次下注未入账</strong>";
}

BetHandler::BetHandler(store::Catalogue& catalogue, telegram::OutboundQueue& outbound,
                       base::RuntimeState& state, const base::MessageTexts& texts,
                       base::OperatorLog& log, base::Metrics* metrics)
    : catalogue_(catalogue),
      outbound_(outbound),
      state_(state),
      texts_(texts),
      log_(log),
      metrics_(metrics),
      confirmation_(ConfirmationTexts::Prepare(texts)),
      stake_book_(catalogue),
      group_commit_(catalogue) {}

void BetHandler::HandleBetMessage(const telegram::IncomingBet& bet) {
  LogReceived(bet);
  RunBetMessage(bet);
}

void BetHandler::HandleRelayedBet(const telegram::IncomingBet& bet) {
  LogReceived(bet);
  RunBetMessage(bet);
}

void BetHandler::LogReceived(const telegram::IncomingBet& bet) {
  log_.AppendLog("bet received: member " + bet.member_id + " (" +
                 base::ForLogLine(bet.member_name, 40) + "), message " + bet.message_id +
                 ", game " + bet.game_number + ", \"" + base::ForLogLine(bet.text) + "\"");
}

void BetHandler::AnswerFailedBet(const telegram::IncomingBet& bet,
                                 const std::string& what) noexcept {
  try {
    log_.AppendLog(base::LogLevel::kError,
                   "bet failed: member " + bet.member_id + ", message " + bet.message_id +
                       ", game " + bet.game_number + ", \"" + base::ForLogLine(bet.text) +
                       "\": handling it threw (" + base::ForLogLine(what, 160) +
                       "); the member was asked to check the balance; check it with "
                       "`member show " +
                       bet.member_id + "` and run `audit`");
    if (metrics_ != nullptr) metrics_->BetRefused(base::BetRefusal::kUnavailable);
    Send(Reply::Text(kUncertainBetRefusal), bet);
  } catch (...) {
    // Out of memory at this point: the log itself may be what failed.
    std::fputs("tablebot: a bet whose handling failed could not be answered either\n", stderr);
  }
}

int32_t BetHandler::ReloadSideLimit() {
  const base::Outcome<store::TableConfigRow> row = catalogue_.ReadTableConfig();
  // A failed read, or a table without its row, keeps the limit in force.
  if (!row) {
    log_.AppendLog(base::LogLevel::kWarn, "side limit: pz_info could not be read (" +
                                              row.error().reason + "); the limit " +
                                              std::to_string(side_limit_.load()) + " stays");
    return side_limit_.load();
  }
  if (!row->present) return side_limit_.load();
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

void BetHandler::RefuseOutsideWindow(const telegram::IncomingBet& bet, core::WindowPlace place,
                                     bool reply) {
  if (metrics_ != nullptr) metrics_->BetNotTaken(place);
  log_.AppendLog(std::string("bet not taken (") + core::WindowPlaceName(place) + "): member " +
                 bet.member_id + " (" + base::ForLogLine(bet.member_name, 40) + "), game " +
                 (bet.game_number.empty() ? "-" : bet.game_number) + ", message " + bet.message_id +
                 ", \"" + base::ForLogLine(bet.text) + "\"" + (reply ? "" : "; not answered"));
  if (reply) Send(Reply::Encoded(texts_.closed_refusal), bet);
}

void BetHandler::RunBetMessage(const telegram::IncomingBet& bet) {
  // Amounts in other scripts' digits ("庄١٠٠") are not read as numbers: the member is told
  // the form is unknown instead of hearing nothing (full-width digits are read as ASCII).
  if (base::HasOtherScriptDigit(bet.text)) {
    Reply reply =
        Reply::Text(base::texts::kUnknownTokenRefusal).Refused(base::BetRefusal::kUnknownSide);
    reply.stakes = "\"" + base::ForLogLine(bet.text) + "\"";
    Report(reply, bet);
    Send(std::move(reply), bet);
    return;
  }
  const std::vector<BetItem> items = ParseBetItems(bet.text);
  if (items.empty()) return;  // no digits: no bet, no answer
  Reply reply = CheckAndBook(items, bet);
  Report(reply, bet);
  Send(std::move(reply), bet);
}

void BetHandler::Report(const Reply& reply, const telegram::IncomingBet& bet) {
  if (reply.outcome == Reply::kNoOutcome) return;
  const std::string who = "member " + bet.member_id + " (" + base::ForLogLine(bet.member_name, 40) +
                          "), game " + bet.game_number + ", " + reply.stakes;
  if (reply.outcome == Reply::kBooked) {
    if (metrics_ != nullptr) {
      metrics_->BetBooked(reply.total);
      if (bet.received_at != std::chrono::steady_clock::time_point{}) {
        metrics_->delivery().BetBookedAfter(std::chrono::steady_clock::now() - bet.received_at);
      }
    }
    log_.AppendLog("bet booked: " + who + ", total " + std::to_string(reply.total));
    return;
  }
  if (metrics_ != nullptr) metrics_->BetRefused(reply.reason);
  // The member's own mistakes are ordinary; a bet lost to the system is worth a look.
  const bool ours = reply.reason == base::BetRefusal::kUnavailable;
  log_.AppendLog(ours ? base::LogLevel::kWarn : base::LogLevel::kInfo,
                 std::string("bet refused (") + base::RefusalName(reply.reason) + "): " + who);
}

BetHandler::Reply BetHandler::CheckAndBook(const std::vector<BetItem>& items,
                                           const telegram::IncomingBet& bet) {
  ItemVerdict verdict;
  SideTotals totals;
  std::optional<StakeRefusal> stake_refusal;
  {
    StakeBook::Hold stakes = stake_book_.Open(bet.game_number, bet.member_id);
    // Without the game's stakes the message is not booked: its checks would otherwise run
    // against stakes of 0 and let through what the limits forbid.
    if (!stakes.loaded()) {
      return StakesUnreadable(bet, "\"" + base::ForLogLine(bet.text) + "\"", stakes.why());
    }
    // Item checks, in message order. A refusal here ends the message.
    const HeldMainSides held{stakes.MemberOn(core::Side::kBanker) > 0,
                             stakes.MemberOn(core::Side::kPlayer) > 0};
    verdict = CheckItems(items, held, texts_.limits);
    if (!verdict.refusal && !verdict.unknown_token) {
      for (const PlacedStake& placed : verdict.stakes) totals[placed.side] += placed.stake;
      stake_refusal = CheckStakes(verdict.stakes, totals, stakes);
      if (!stake_refusal) stakes.Reserve(totals);
    }
  }

  // A refused message is logged with what it asked for: the parsed stakes, else the text.
  const std::string asked = verdict.stakes.empty() || verdict.refusal || verdict.unknown_token
                                ? "\"" + base::ForLogLine(bet.text) + "\""
                                : StakesText(verdict.stakes);
  auto refused = [&](Reply reply, base::BetRefusal why) {
    reply = std::move(reply).Refused(why);
    reply.stakes = asked;
    return reply;
  };
  if (verdict.refusal) {
    return refused(Reply::Encoded(RefusalText(*verdict.refusal)), RefusalOf(*verdict.refusal));
  }
  if (verdict.unknown_token) {
    return refused(Reply::Text(base::texts::kUnknownTokenRefusal), base::BetRefusal::kUnknownSide);
  }
  if (stake_refusal) {
    // Read only on this path: a message that passes meets its balance in the debit.
    if (stake_refusal->balance_may_prevail && BalanceBelow(bet.member_id, totals.Total())) {
      return refused(Reply::Text(state_.config.Get()->balance_refusal), base::BetRefusal::kBalance);
    }
    return refused(Reply::Text(stake_refusal->text), stake_refusal->reason);
  }

  std::vector<BetRecord> records;
  records.reserve(verdict.stakes.size());
  for (const PlacedStake& placed : verdict.stakes) {
    const core::SideInfo& info = core::InfoOf(placed.side);
    records.push_back({bet.game_number, bet.member_id, placed.stake, std::string(info.fangwei),
                       info.odds, bet.member_name});
  }
  // Passed the single-member limit: the total is within 32 bits.
  Reply reply = Book(records, static_cast<int32_t>(totals.Total()),
                     ComposeConfirmationBody(totals, confirmation_), bet, totals);
  reply.stakes = asked;
  return reply;
}

BetHandler::Reply BetHandler::StakesUnreadable(const telegram::IncomingBet& bet, std::string stakes,
                                               const std::string& why) {
  log_.AppendLog(base::LogLevel::kWarn, "bet not booked: the stakes of game " + bet.game_number +
                                            " could not be read (member " + bet.member_id +
                                            "): " + why);
  Reply reply = Reply::Text(kTemporarilyUnavailableRefusal).Refused(base::BetRefusal::kUnavailable);
  reply.stakes = std::move(stakes);
  return reply;
}

bool BetHandler::BalanceBelow(const std::string& member_id, int64_t total) {
  const base::Outcome<std::string> balance = catalogue_.MemberBalance(member_id);
  // No member row reads as a balance of 0, as the debit would find it. A failed read is
  // no refusal: the booking's conditional debit decides, and logs its own failure.
  return balance && total > base::ParseIntPrefix(*balance);
}

std::string BetHandler::DeliveryKey(const telegram::IncomingBet& bet) {
  return bet.member_id + ":" + bet.message_id;
}

store::StoredAnswer BetHandler::AnswerTo(const telegram::IncomingBet& bet) {
  store::StoredAnswer answer;
  answer.game = bet.game_number;
  answer.member_id = bet.member_id;
  answer.member_name = bet.member_name;
  answer.reply_to = bet.message_id;
  return answer;
}

void BetHandler::Send(Reply reply, const telegram::IncomingBet& bet) {
  if (reply.kind == Reply::kNone) return;
  store::StoredAnswer answer = AnswerTo(bet);
  answer.text = std::move(reply.text);
  switch (reply.kind) {
    case Reply::kNone:
      return;
    case Reply::kText:
      answer.cause = store::RefusalCause(DeliveryKey(bet));
      answer.form = store::kAnswerText;
      answer.merge_text = answer.text;
      break;
    case Reply::kEncoded:
      answer.cause = store::RefusalCause(DeliveryKey(bet));
      answer.form = store::kAnswerEncoded;
      answer.merge_text = base::UrlDecodeText(answer.text);
      break;
    case Reply::kConfirmation:
      // Kept by its booking (when there is a keeper).
      answer.cause = store::ConfirmationCause(DeliveryKey(bet));
      answer.confirmation = true;
      answer.form = store::kAnswerConfirmation;
      answer.merge_text = std::move(reply.merge_stakes);
      answer.balance = reply.balance;
      break;
  }
  telegram::OutboundMessage message = OutboundAnswer(answer);
  if (answers_ == nullptr) {
    message.kept_as.clear();
  } else if (!answer.confirmation) {
    answers_->Keep(std::move(answer));
  }
  if (message.kind == telegram::OutboundKind::kConfirmation && metrics_ != nullptr &&
      bet.received_at != std::chrono::steady_clock::time_point{}) {
    message.on_sent = [metrics = metrics_, received = bet.received_at](const std::string&) {
      metrics->delivery().BetConfirmedAfter(std::chrono::steady_clock::now() - received);
    };
  }
  outbound_.Enqueue(std::move(message));
}

}  // namespace tablebot::betting
