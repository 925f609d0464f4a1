#include "core/cards.h"

#include <gtest/gtest.h>

#include <vector>

namespace tablebot::core {
namespace {

TEST(Cards, PointsOfEachRankAndEveryUnreadableForm) {
  struct Case {
    std::string card;
    std::optional<int> points;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"SA", 1, "♠A"}, {"S1", 1, "♠A"},  {"H2", 2, "♥2"},  {"D9", 9, "♦9"},  {"C10", 0, "♣10"},
      {"SJ", 0, "♠J"}, {"HQ", 0, "♥Q"},  {"DK", 0, "♦K"},  {"C11", 0, "♣J"}, {"S13", 0, "♠K"},
      {"S0", {}, "?"}, {"S14", {}, "?"}, {"S01", {}, "?"}, {"X5", {}, "?"},  {"s5", {}, "?"},
      {"H", {}, "?"},  {"", {}, "?"},    {"H5 ", {}, "?"}, {"HZ", {}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(CardPoints(c.card), c.points);
    EXPECT_EQ(CardLabel(c.card), c.label);
  }
}

TEST(Cards, HandPointsAreTheSumModuloTenAndNeverGuessed) {
  struct Case {
    std::vector<std::string> cards;
    std::optional<int> points;
  };
  const std::vector<Case> cases = {
      {{"H5", "D4", ""}, 9},    // two cards, no third
      {{"S10", "CK", ""}, 0},   // a natural zero
      {{"H7", "D8", "C9"}, 4},  // 24 → 4
      {{"HA", "DA", "CA"}, 3},
      {{"", "", ""}, std::nullopt},  // nothing dealt yet
      {{"H5", "??", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandPoints(c.cards), c.points) << c.cards[0] << " " << c.cards[1];
  }
}

}  // namespace
}  // namespace tablebot::core
