// Booking of an accepted bet message: one database transaction (conditional debit,
// turnover, every bet row), shared with the bookings that arrive at the same time. The
// member is never debited for bets that are not stored, and never confirmed before the
// bets are committed.
#include "betting/bet_handler.h"
#include "core/sides.h"

#include <tuple>

namespace tablebot::betting {
namespace {

// The booked stakes per side as the group reads them in a merged confirmation:
// "庄 100，和 20" (the space keeps 幸运6's digit apart from its stake).
std::string ReadableStakes(const std::vector<BetRecord>& bets) {
  SideTotals totals;
  for (const BetRecord& bet : bets) {
    if (const std::optional<core::Side> side = core::SideOfFangwei(bet.side))
      totals[*side] += bet.stake;
  }
  std::string text;
  for (const core::SideInfo& info : core::kSides) {
    if (totals[info.side] <= 0) continue;
    if (!text.empty()) text += "，";
    text += std::string(info.result_name) + " " + std::to_string(totals[info.side]);
  }
  return text;
}

}  // namespace

BetHandler::Reply BetHandler::Book(const std::vector<BetRecord>& bets, int32_t total,
                                   const std::string& body, const telegram::IncomingBet& bet,
                                   const SideTotals& reserved) {
  // One Telegram message is one cause: a delivery repeated by Telegram books nothing.
  store::BookingRequest request{bet.member_id, total, bets, DeliveryKey(bet)};
  if (answers_ != nullptr) {
    // Kept with the booking, so that it is sent even when this process ends first.
    store::ConfirmationToKeep keep{.answer = AnswerTo(bet)};
    keep.answer.merge_text = ReadableStakes(bets);
    std::tie(keep.before_balance, keep.after_balance) =
        ConfirmationAroundBalance(confirmation_, bet.game_number, body);
    request.confirmation = std::move(keep);
  }
  const store::BookingResult result = group_commit_.Book(std::move(request));
  if (result.outcome == store::BookingOutcome::kBooked) {
    stake_book_.Keep(bet.game_number);
  } else {
    // A failed transaction may have failed in its commit, after the server committed.
    stake_book_.Release(bet.game_number, bet.member_id, reserved,
                        result.outcome == store::BookingOutcome::kFailed);
  }
  switch (result.outcome) {
    case store::BookingOutcome::kBooked: {
      Reply reply = Reply::Confirmation(
          ComposeConfirmation(confirmation_, bet.game_number, body, result.new_balance),
          ReadableStakes(bets), result.new_balance);
      reply.outcome = Reply::kBooked;
      reply.total = total;
      return reply;
    }
    case store::BookingOutcome::kGameClosed:
      log_.AppendLog("bet not booked: game " + bet.game_number + " is closed to bets (member " +
                     bet.member_id + ", message " + bet.message_id + ")");
      return Reply::Text(ClosedGameRefusal(bet.game_number)).Refused(base::BetRefusal::kGameClosed);
    case store::BookingOutcome::kDuplicate:
      // Answered when it was booked; a repeated delivery gets no second answer.
      log_.AppendLog("bet already booked: member " + bet.member_id + ", message " + bet.message_id +
                     " delivered again; nothing booked");
      return {};
    case store::BookingOutcome::kNotEnoughBalance:
      // The balance no longer covers the total (a reply bet is checked only here).
      return Reply::Text(state_.config.Get()->balance_refusal).Refused(base::BetRefusal::kBalance);
    case store::BookingOutcome::kFailed:
      // Rolled back and logged by the catalogue: nothing was debited, and the member is
      // told so rather than left guessing. A batch that broke off logged nothing.
      if (result.reason.starts_with(store::kBatchBrokeOff)) {
        log_.AppendLog(base::LogLevel::kError,
                       "bet not booked: member " + bet.member_id + ", message " + bet.message_id +
                           ": " + result.reason +
                           "; the member was told to try again; if this repeats, restart the "
                           "service and run `audit`");
      }
      return Reply::Text(kTemporarilyUnavailableRefusal).Refused(base::BetRefusal::kUnavailable);
  }
  return {};
}

}  // namespace tablebot::betting
