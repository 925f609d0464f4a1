/*
 * Implements punto banco dealing for the simulator. Cards are printed and parsed as a suit letter
 * plus a rank. A Shoe builds its decks from a seed, shuffles them, burns cards and places the cut
 * card. DealCoup pulls cards through a callback in dealing order and asks BankerDraws for the
 * third-card table. ResultCodes then reads the finished Coup's totals and first two cards, and
 * ResultText joins the codes. All shuffling randomness passes through Bounded, so the seed alone
 * fixes the shoe.
 */
#include "tools/simulator/baccarat.h"

#include <array>
#include <limits>
#include <utility>

namespace tablebot::sim {
namespace {

constexpr std::array<const char*, 14> kRankTexts = {"",  "A", "2", "3",  "4", "5", "6",
                                                    "7", "8", "9", "10", "J", "Q", "K"};
constexpr std::string_view kSuits = "SHDC";

// A uniform number in [0, bound) by rejection, so the result depends only on the
// engine's output sequence (std::uniform_int_distribution differs between libraries).
std::uint64_t Bounded(std::mt19937_64& engine, std::uint64_t bound) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // limit is the largest multiple of bound that fits in 64 bits; values from limit up would favour
  // low remainders, so they are redrawn. bound must be nonzero; the callers pass i + 1 (at least
  // 2) and 3.
  const std::uint64_t limit = max - (max % bound);
  std::uint64_t value = engine();
  while (value >= limit) value = engine();
  return value % bound;
}

int TwoCardTotal(Card a, Card b) { return (CardPoints(a) + CardPoints(b)) % 10; }

}  // namespace

std::string CardText(Card card) {
  std::string text(1, card.suit);
  // A rank outside 1..13 yields only the suit letter.
  if (card.rank >= 1 && card.rank <= 13) text += kRankTexts[card.rank];
  return text;
}

std::optional<Card> ParseCard(std::string_view text) {
  // Needs an upper-case suit letter and at least one rank character; the rank must match whole, so
  // "S10" gives rank 10 while "S1" and "S10x" are refused.
  if (text.size() < 2 || kSuits.find(text[0]) == std::string_view::npos) return std::nullopt;
  const std::string_view rank = text.substr(1);
  for (int r = 1; r <= 13; ++r) {
    if (rank == kRankTexts[r]) return Card{r, text[0]};
  }
  return std::nullopt;
}

int CardPoints(Card card) { return card.rank >= 10 ? 0 : card.rank; }

int Coup::PlayerTotal() const {
  // Sum modulo 10, e.g. 7 + 8 + 9 = 24 gives 4.
  return (CardPoints(p1) + CardPoints(p2) + (p3 ? CardPoints(*p3) : 0)) % 10;
}

int Coup::BankerTotal() const {
  return (CardPoints(b1) + CardPoints(b2) + (b3 ? CardPoints(*b3) : 0)) % 10;
}

bool BankerDraws(int banker_total, std::optional<int> player_third_points) {
  if (!player_third_points) return banker_total <= 5;
  const int p = *player_third_points;
  switch (banker_total) {
    case 0:
    case 1:
    case 2:
      return true;
    case 3:
      return p != 8;
    case 4:
      return p >= 2 && p <= 7;
    case 5:
      return p >= 4 && p <= 7;
    case 6:
      return p == 6 || p == 7;
    default:
      return false;
  }
}

Coup DealCoup(const std::function<Card()>& next_card) {
  Coup coup;
  coup.p1 = next_card();
  coup.b1 = next_card();
  coup.p2 = next_card();
  coup.b2 = next_card();
  const int player = TwoCardTotal(coup.p1, coup.p2);
  const int banker = TwoCardTotal(coup.b1, coup.b2);
  if (player >= 8 || banker >= 8) return coup;  // a natural: both stand

  std::optional<int> player_third;
  // A player 6 or 7 stands and leaves player_third empty, so the banker then draws only on 0 to 5.
  if (player <= 5) {
    coup.p3 = next_card();
    player_third = CardPoints(*coup.p3);
  }
  if (BankerDraws(banker, player_third)) coup.b3 = next_card();
  return coup;
}

std::vector<int> ResultCodes(const Coup& coup) {
  std::vector<int> codes;
  const int player = coup.PlayerTotal();
  const int banker = coup.BankerTotal();
  if (banker > player) {
    codes.push_back(1);
  } else if (player > banker) {
    codes.push_back(2);
  } else {
    codes.push_back(3);
  }
  // Pairs compare rank, not points: "HK" with "SK" is a pair, "S10" with "HK" is not.
  if (coup.b1.rank == coup.b2.rank) codes.push_back(4);
  if (coup.p1.rank == coup.p2.rank) codes.push_back(5);
  if (banker > player && banker == 6) codes.push_back(6);
  return codes;
}

std::string ResultText(const std::vector<int>& codes) {
  std::string text;
  for (int code : codes) {
    if (!text.empty()) text += ',';
    text += std::to_string(code);
  }
  return text;
}

Shoe::Shoe(std::uint64_t seed, int decks) {
  if (decks < 1) decks = 1;
  cards_.reserve(static_cast<std::size_t>(decks) * kCardsPerDeck);
  for (int d = 0; d < decks; ++d) {
    for (char suit : kSuits) {
      for (int rank = 1; rank <= 13; ++rank) cards_.push_back(Card{rank, suit});
    }
  }
  std::mt19937_64 engine(seed);
  for (std::size_t i = cards_.size() - 1; i > 0; --i) {
    std::swap(cards_[i], cards_[Bounded(engine, i + 1)]);
  }
  // A king turned up burns 11 cards and an ace burns 2, so next_ starts just past the burned
  // cards.
  const int first_value = cards_[0].rank >= 10 ? 10 : cards_[0].rank;
  burn_count_ = 1 + first_value;
  next_ = burn_count_;
  // Eight decks make 416 cards, so the cut lands at 400, 401 or 402.
  cut_position_ = static_cast<int>(cards_.size()) - 14 - static_cast<int>(Bounded(engine, 3));
}

Card Shoe::Draw() {
  // Unreachable with the cut card at least 14 cards from the end and a coup taking at most
  // six; wrapping keeps a misuse from reading past the vector.
  if (next_ >= static_cast<int>(cards_.size())) next_ = burn_count_;
  return cards_[static_cast<std::size_t>(next_++)];
}

}  // namespace tablebot::sim
