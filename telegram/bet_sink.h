// Where the intake hands the bets it accepts. The betting feature implements it; the
// intake only decides which message is a bet, and for which game.
//
// Every call carries the game the bet was accepted for (the betting window's game when
// the intake took it), so a bet that waits in a queue is never booked into a later game.
// Implementations are called from several threads at once (webhook workers, the hand-off
// worker, polling).
#pragma once

#include <chrono>
#include <string>

#include "base/runtime_state.h"

namespace tablebot::telegram {

// One member's bet message as the intake took it.
struct IncomingBet {
  std::string text;
  std::string member_id;
  std::string message_id;
  std::string member_name;
  std::string game_number;  // the game the bet was accepted for
  // When the intake took the message, for the bet-to-booking and bet-to-confirmation
  // figures; the epoch (the default) leaves the bet out of them.
  std::chrono::steady_clock::time_point received_at{};
};

class BetSink {
 public:
  virtual ~BetSink() = default;
  // A typed bet, run on the calling thread.
  virtual void HandleBetMessage(const IncomingBet& bet) = 0;
  // A typed bet taken from the hand-off queue (logs the relayed record first).
  virtual void HandleRelayedBet(const IncomingBet& bet) = 0;
  // A reply to the betting prompt; `text` has already lost its first two UTF-16 code
  // units (the intake cuts them).
  virtual void HandleReplyBet(const IncomingBet& bet) = 0;
  // A bet-like message (a bet token and a digit) that `place` keeps out of the window
  // (never kInside): logged with the reason and counted, and answered with the closed
  // refusal when `reply`. `bet.game_number` is the window's game, possibly "".
  virtual void RefuseOutsideWindow(const IncomingBet& bet, core::WindowPlace place, bool reply) = 0;
};

}  // namespace tablebot::telegram
