// Booking of an accepted bet message: one database transaction (conditional debit,
// turnover, every bet row), then the confirmation. The member is never debited for bets
// that are not stored, and never confirmed before the bets are committed.
#include "betting/bet_handler.h"

namespace tablebot::betting {

void BetHandler::BookBets(const std::vector<BetRecord>& bets, const SideTotals& totals,
                          int32_t total, const std::string& member_id,
                          const std::string& message_id) {
  BookAndAnswer(bets, total, ComposeConfirmationBody(totals, state_), member_id, message_id);
}

void BetHandler::BookAndAnswer(const std::vector<BetRecord>& bets, int32_t total,
                               const std::string& body, const std::string& member_id,
                               const std::string& message_id) {
  store::BookingResult result = catalogue_.BookBets(member_id, total, bets);
  switch (result.outcome) {
    case store::BookingOutcome::kBooked:
      bot_.SendConfirmationReply(ComposeConfirmation(state_, body, result.new_balance), message_id);
      return;
    case store::BookingOutcome::kNotEnoughBalance:
      // Another message of the same member was booked since the balance check, or (a
      // reply bet) the stake is above the balance.
      bot_.SendReplyText(state_.BalanceRefusal.Get(), message_id);
      return;
    case store::BookingOutcome::kFailed:
      // Rolled back and logged by the catalogue; the member is not confirmed.
      return;
  }
}

}  // namespace tablebot::betting
