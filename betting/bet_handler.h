// The bet handlers: typed bets (HandleBetMessage), bets relayed by the webhook's
// hand-off queue (HandleRelayedBet) and reply bets on the betting prompt (HandleReplyBet).
//
// Thread-safe: any number of threads may call the handlers at once; each statement
// borrows its own pooled connection and no lock is held around a whole message.
#pragma once

#include <string>
#include <vector>

#include "store/bet_record.h"
#include "betting/confirmation.h"
#include "base/operator_log.h"
#include "base/shared_state.h"
#include "store/catalogue.h"
#include "telegram/bot_api.h"

namespace tablebot::betting {

// The five fields a webhook bet carries through the hand-off queue.
struct RelayedBet {
  std::string text;
  std::string member_id;
  std::string message_id;
  std::string member_name;
  std::string game_number;  // CurrentGameNumber when the webhook queued it
};

class BetHandler {
 public:
  BetHandler(store::Catalogue& catalogue, telegram::rg_bot8& bot, base::SharedState& state,
             base::OperatorLog& log);

  void HandleBetMessage(const std::string& text, const std::string& member_id,
                        const std::string& message_id, const std::string& member_name);
  void HandleRelayedBet(const RelayedBet& bet);
  // `text` has already lost its first two UTF-16 code units (the intake cuts them).
  void HandleReplyBet(const std::string& text, const std::string& member_name,
                      const std::string& message_id, const std::string& member_id);

  // Reads danbianxiazhu from the configuration row into SingleSideLimit and returns it;
  // leaves the limit unchanged and returns it when the read fails.
  int32_t ReloadSideLimit();

 private:
  // The checks of one message and, when they pass, its booking. `sum_game` keys the
  // stake sums of the exposure and single-customer checks: the game the webhook saw on
  // the hand-off path, else the current game.
  void RunBetMessage(const std::string& text, const std::string& member_id,
                     const std::string& message_id, const std::string& member_name,
                     const std::string& sum_game);
  // Books an accepted message in one transaction, then confirms it.
  void BookBets(const std::vector<BetRecord>& bets, const SideTotals& totals, int32_t total,
                const std::string& member_id, const std::string& message_id);
  // Books `bets` in one transaction and answers the member: the confirmation (with the
  // confirmation `body` and the balance after the debit) once committed, BalanceRefusal
  // when the balance no longer covers `total`, nothing when the transaction failed.
  void BookAndAnswer(const std::vector<BetRecord>& bets, int32_t total, const std::string& body,
                     const std::string& member_id, const std::string& message_id);

  store::Catalogue& catalogue_;
  telegram::rg_bot8& bot_;
  base::SharedState& state_;
  base::OperatorLog& log_;
};

}  // namespace tablebot::betting
