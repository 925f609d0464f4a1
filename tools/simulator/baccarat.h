// Punto banco by the table's rules: the shoe, the drawing rules and the result codes the
// feed reports. Pure value code, no clock and no I/O, so a seed replays the same shoe on
// every machine.
//
// Card texts are the suit letter followed by the rank: suits "S" (spades), "H" (hearts),
// "D" (diamonds), "C" (clubs); ranks "A", "2" .. "10", "J", "Q", "K". Examples: "S10",
// "HK", "DA", "C7".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::sim {

struct Card {
  int rank = 1;     // 1 = ace .. 10, 11 = jack, 12 = queen, 13 = king
  char suit = 'S';  // 'S', 'H', 'D' or 'C'
  bool operator==(const Card&) const = default;
};

std::string CardText(Card card);
std::optional<Card> ParseCard(std::string_view text);
// Baccarat points of one card: ace 1, two to nine at face value, tens and faces 0.
int CardPoints(Card card);

// One coup as dealt: P1, B1, P2, B2, then the third cards the rules call for.
struct Coup {
  Card p1, b1, p2, b2;
  std::optional<Card> p3, b3;

  int PlayerTotal() const;
  int BankerTotal() const;
};

// Whether the banker draws, given its two-card total and the points of the player's third
// card (nullopt when the player stood). Naturals are decided before this is asked.
bool BankerDraws(int banker_total, std::optional<int> player_third_points);

// Deals one coup, taking cards from `next_card` in dealing order.
Coup DealCoup(const std::function<Card()>& next_card);

// Result codes in ascending order: 1 banker, 2 player, 3 tie, then 4 banker pair and
// 5 player pair (first two cards, same rank), 6 lucky 6 (banker wins with a total of 6).
std::vector<int> ResultCodes(const Coup& coup);
// The codes joined by "," as the feed writes them, e.g. "1,4,6".
std::string ResultText(const std::vector<int>& codes);

// A shoe of `decks` shuffled decks with the burn done and the cut card placed. The order
// is a Fisher-Yates shuffle driven by std::mt19937_64, whose output is fixed by the
// standard, so a seed gives the same shoe everywhere.
class Shoe {
 public:
  static constexpr int kCardsPerDeck = 52;

  explicit Shoe(std::uint64_t seed, int decks = 8);

  // The cards in shuffled order, before the burn (for tests and the log).
  const std::vector<Card>& Order() const { return cards_; }
  // The burn: the first card turned up, then as many cards as its value (tens and faces
  // count 10) put away unseen. These are the first BurnCount() cards of Order().
  int BurnCount() const { return burn_count_; }
  // Cards left in front of the cut card when the shoe was prepared (14 to 16 from the end).
  int CutPosition() const { return cut_position_; }

  // The next card. Passing the cut card only sets CutCardOut(); the coup in progress is
  // finished from the cards behind it, which always suffice.
  Card Draw();
  bool CutCardOut() const { return next_ >= cut_position_; }
  int Remaining() const { return static_cast<int>(cards_.size()) - next_; }

 private:
  std::vector<Card> cards_;
  int next_ = 0;
  int burn_count_ = 0;
  int cut_position_ = 0;
};

}  // namespace tablebot::sim
