// Paying a finished game and posting its per-member table.
//
// Threading: every operation runs on the feed's event thread, one at a time, and works
// on the game it is given. The object keeps no state of its own;
// balances, payouts and statuses live in the database. Operations may block: the
// database repeats and the picture upload wait between attempts, within the behaviour
// settings' bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/operator_log.h"
#include "base/settings.h"
#include "store/catalogue.h"
#include "telegram/bot_api.h"

namespace tablebot::settlement {

// The side booked in `play` for a result side ("庄", "闲", "和", "庄对", "闲对", "幸运6");
// "幸运6" selects the bets booked as "l". nullopt for anything else.
std::optional<std::string> BookedSideFor(const std::string& result_side);

// Winnings of a stake at the odds: stake × odds in double precision, truncated toward
// zero. nullopt when the result does not fit a 32-bit integer.
std::optional<int32_t> Winnings(int32_t stake, double odds);

struct SettleCounts {
  int paid = 0;          // bets credited now
  int already_paid = 0;  // bets found paid before (settled earlier); nothing credited
  int failed = 0;        // bets left unpaid because their transaction failed (logged)
  bool listed = false;   // false when the side's bets could not be listed
};

class Settlement {
 public:
  Settlement(store::Catalogue& catalogue, const base::Settings& settings, base::OperatorLog& log,
             telegram::rg_bot8& bot);

  // Pays every bet of `game` on the side `result_side` selects: each bet row
  // is credited stake + winnings at the odds it carries, and its own payout recorded, in
  // one transaction that only a still-unpaid row passes. Settling a side again, or a
  // Result handled twice, credits nothing twice. A failed listing pays nothing.
  SettleCounts SettleSide(const std::string& game, const std::string& result_side);

  // Sets the odds of the game's lucky-6 bets to 20, repeating a failed statement
  // up to behaviour.send_attempts times with behaviour.retry_pause_ms between attempts.
  // False (logged) when the database never accepted it: the lucky-6 bets then still carry
  // their booked odds, so the caller should leave them unsettled rather than pay them at
  // the lower odds (unpaid rows can be paid later; an underpaid row cannot be corrected).
  bool RaiseLuckySixOdds(const std::string& game);

  // One member's line of the table: the name, the stakes on 庄 闲 和 庄对 闲对 幸运6 in
  // the game, and their sum, each followed by a blank. The name is placed into
  // the line first and the stake placeholders are replaced after it, so a name holding
  // "{和}" has that part rewritten too; the name is only ever a value in the queries.
  std::string MemberSummaryLine(const std::string& game, const std::string& name);

  // Lists the game's open bets, marks each listed member's bets settled ("1") as
  // the walk lists them, builds the table text and posts it as a picture. Returns the
  // table text that was handed to the picture, "" when nothing was posted (no game, no
  // open bets, a failed listing or status statement).
  std::string PostResultTable(const std::string& game);

 private:
  store::Catalogue& catalogue_;
  const base::Settings& settings_;
  base::OperatorLog& log_;
  telegram::rg_bot8& bot_;
};

}  // namespace tablebot::settlement
