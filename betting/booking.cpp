// Booking of an accepted bet message: one database transaction (conditional debit,
// turnover, every bet row). The member is never debited for bets that are not stored, and
// never confirmed before the bets are committed.
#include "betting/bet_handler.h"

namespace tablebot::betting {

BetHandler::Reply BetHandler::Book(const std::vector<BetRecord>& bets, int32_t total,
                                   const std::string& body, const telegram::IncomingBet& bet) {
  // One Telegram message is one cause: a delivery repeated by Telegram books nothing.
  store::BookingResult result =
      catalogue_.BookBets(bet.member_id, total, bets, bet.member_id + ":" + bet.message_id);
  switch (result.outcome) {
    case store::BookingOutcome::kBooked: {
      Reply reply = Reply::Confirmation(
          ComposeConfirmation(confirmation_, bet.game_number, body, result.new_balance));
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
      // told so rather than left guessing.
      return Reply::Text(kTemporarilyUnavailableRefusal).Refused(base::BetRefusal::kUnavailable);
  }
  return {};
}

}  // namespace tablebot::betting
