#include "core/cards.h"

#include <array>

namespace tablebot::core {

namespace {

struct ReadCard {
  std::string_view suit;  // the symbol
  int rank = 0;           // 1 (ace) to 13 (king)
};

// The feed has sent both "A" and "1" for an ace and both letters and numbers for the faces.
std::optional<int> RankOf(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kLetters = {"",  "A", "2", "3",  "4", "5", "6",
                                                                "7", "8", "9", "10", "J", "Q", "K"};
  for (int rank = 1; rank <= 13; ++rank) {
    if (text == kLetters[rank]) return rank;
  }
  if (text.empty() || text.size() > 2 || text.front() == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 13) return std::nullopt;
  return value;
}

std::optional<ReadCard> Read(std::string_view card) {
  if (card.size() < 2) return std::nullopt;
  std::string_view suit;
  switch (card.front()) {
    case 'S':
      suit = "♠";
      break;
    case 'H':
      suit = "♥";
      break;
    case 'D':
      suit = "♦";
      break;
    case 'C':
      suit = "♣";
      break;
    default:
      return std::nullopt;
  }
  const std::optional<int> rank = RankOf(card.substr(1));
  if (!rank) return std::nullopt;
  return ReadCard{suit, *rank};
}

}  // namespace

std::optional<int> CardPoints(std::string_view card) {
  const std::optional<ReadCard> read = Read(card);
  if (!read) return std::nullopt;
  return read->rank >= 10 ? 0 : read->rank;
}

std::optional<int> HandPoints(std::span<const std::string> cards) {
  int sum = 0;
  bool any = false;
  for (const std::string& card : cards) {
    if (card.empty()) continue;
    const std::optional<int> points = CardPoints(card);
    if (!points) return std::nullopt;
    sum += *points;
    any = true;
  }
  if (!any) return std::nullopt;
  return sum % 10;
}

std::string CardLabel(std::string_view card) {
  const std::optional<ReadCard> read = Read(card);
  if (!read) return "?";
  static constexpr std::array<std::string_view, 14> kRanks = {"",  "A", "2", "3",  "4", "5", "6",
                                                              "7", "8", "9", "10", "J", "Q", "K"};
  return std::string(read->suit) + std::string(kRanks[read->rank]);
}

}  // namespace tablebot::core
