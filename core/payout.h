// What a winning bet is paid: its stake back plus the winnings at its odds, in whole units
// (a bet's stake and its recorded payout are whole units), computed exactly: no floating
// point, so 100 at 0.95 wins 95 on every machine and in every locale.
//
// Plain values and functions: no threads, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/money.h"

namespace tablebot::core {

// Odds as the exact decimal stored with a bet ("0.95", "11", "20").
class Odds {
 public:
  // The leading decimal number of `text` as the bet rows store it: blanks and a '+' before
  // it are skipped, text after it is ignored ("0.95abc" is 0.95), an exponent is read
  // ("1E+20", as the store writes very large odds); no number at all reads as 0. nullopt
  // when it needs more than 18 digits, above or below the point.
  static std::optional<Odds> Parse(std::string_view text);
  static constexpr Odds Whole(int64_t units) { return Odds(units, 1); }

  // Odds = numerator / denominator, the denominator a power of ten.
  constexpr int64_t numerator() const { return numerator_; }
  constexpr int64_t denominator() const { return denominator_; }

 private:
  constexpr Odds(int64_t numerator, int64_t denominator)
      : numerator_(numerator), denominator_(denominator) {}
  int64_t numerator_;
  int64_t denominator_;
};

// What lucky 6 pays when the banker won it with a third card (the booked odds otherwise).
inline constexpr Odds kLuckySixThreeCardOdds = Odds::Whole(20);

// The odds a winning bet is paid at: its booked odds, except a lucky-6 bet when the banker
// drew a third card, which pays kLuckySixThreeCardOdds.
constexpr Odds PayingOdds(Odds booked, bool lucky_six_bet, bool lucky_six_three_cards) {
  return lucky_six_bet && lucky_six_three_cards ? kLuckySixThreeCardOdds : booked;
}

// Winnings of `stake` at `odds`: stake × odds, truncated toward zero to whole units.
// nullopt when it does not fit a 32-bit integer (the bet's payout column).
std::optional<int32_t> Winnings(int32_t stake, Odds odds);

// What a winning bet credits: its stake plus `winnings`.
constexpr Money Credit(int32_t stake, int32_t winnings) {
  return Money::FromUnits(int64_t{stake} + winnings);
}

}  // namespace tablebot::core
