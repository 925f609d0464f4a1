// Booking of an accepted bet message: one database transaction (conditional debit,
// turnover, every bet row), then the answer. The member is never debited for bets that
// are not stored, and never confirmed before the bets are committed.
#include "betting/bet_handler.h"

namespace tablebot::betting {

void BetHandler::BookAndAnswer(const std::vector<BetRecord>& bets, int32_t total,
                               const std::string& body, const telegram::IncomingBet& bet) {
  store::BookingResult result = catalogue_.BookBets(bet.member_id, total, bets);
  switch (result.outcome) {
    case store::BookingOutcome::kBooked:
      bot_.SendConfirmationReply(
          ComposeConfirmation(confirmation_, bet.game_number, body, result.new_balance),
          bet.message_id);
      return;
    case store::BookingOutcome::kNotEnoughBalance:
      // Another message of the same member was booked since the balance check, or (a
      // reply bet) the stake is above the balance.
      bot_.SendReplyText(state_.config.Get()->balance_refusal, bet.message_id);
      return;
    case store::BookingOutcome::kFailed:
      // Rolled back and logged by the catalogue: nothing was debited, and the member is
      // told so rather than left guessing.
      bot_.SendReplyText(kTemporarilyUnavailableRefusal, bet.message_id);
      return;
  }
}

}  // namespace tablebot::betting
