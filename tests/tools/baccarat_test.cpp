// The simulated table's rules: the drawing table, whole coups dealt from fixed cards, the
// result codes and the shoe.
#include "tools/simulator/baccarat.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tablebot::sim {

// Readable failure messages ("S10" rather than the bytes of the struct).
void PrintTo(const Card& card, std::ostream* out) { *out << CardText(card); }

namespace {

std::vector<Card> Cards(const std::string& texts) {
  std::vector<Card> cards;
  std::istringstream in(texts);
  std::string text;
  while (in >> text) {
    std::optional<Card> card = ParseCard(text);
    EXPECT_TRUE(card) << text;
    if (card) cards.push_back(*card);
  }
  return cards;
}

TEST(CardTest, TextsAndPoints) {
  struct Case {
    Card card;
    const char* text;
    int points;
  };
  for (const Case& c :
       {Case{{1, 'S'}, "SA", 1}, Case{{9, 'H'}, "H9", 9}, Case{{10, 'D'}, "D10", 0},
        Case{{11, 'C'}, "CJ", 0}, Case{{12, 'H'}, "HQ", 0}, Case{{13, 'S'}, "SK", 0}}) {
    EXPECT_EQ(CardText(c.card), c.text);
    EXPECT_EQ(ParseCard(c.text), c.card);
    EXPECT_EQ(CardPoints(c.card), c.points) << c.text;
  }
  for (const char* bad : {"", "S", "X5", "S1", "S11", "s5", "S10x"}) {
    EXPECT_FALSE(ParseCard(bad)) << bad;
  }
}

// The banker's drawing table as printed for dealers: one row per banker total, one column
// per point of the player's third card, then the column for a player who stood.
TEST(BankerDrawsTest, MatchesTheDealersTable) {
  // clang-format off
  const std::map<int, std::string> table = {
      //   0123456789 stood
      {0, "DDDDDDDDDD D"},
      {1, "DDDDDDDDDD D"},
      {2, "DDDDDDDDDD D"},
      {3, "DDDDDDDDSD D"},
      {4, "SSDDDDDDSS D"},
      {5, "SSSSDDDDSS D"},
      {6, "SSSSSSDDSS S"},
      {7, "SSSSSSSSSS S"},
  };
  // clang-format on
  for (const auto& [total, row] : table) {
    for (int p = 0; p <= 9; ++p) {
      EXPECT_EQ(BankerDraws(total, p), row[p] == 'D') << "banker " << total << ", third " << p;
    }
    EXPECT_EQ(BankerDraws(total, std::nullopt), row[11] == 'D') << "banker " << total << ", stood";
  }
}

TEST(DealCoupTest, TableOfHands) {
  struct Case {
    const char* name;
    const char* cards;  // in dealing order: P1 B1 P2 B2, then whatever the rules take
    bool player_third;
    bool banker_third;
    const char* result;
  };
  const Case cases[] = {
      {"player natural 8 beats banker 7", "S3 H4 D5 C3", false, false, "2"},
      {"banker natural 9, player on 5 does not draw", "S2 H9 D3 CK", false, false, "1"},
      {"natural 8 against natural 8 with both pairs", "S4 H4 D4 C4", false, false, "3,4,5"},
      {"natural 9 against 0: banker on 0 does not draw", "S9 HK DK CK", false, false, "2,4"},
      {"player stands on 7, banker stands on 6", "S3 H2 D4 C4", false, false, "2"},
      {"player stands on 6, banker 6: tie, not lucky 6", "S2 H2 D4 C4", false, false, "3"},
      {"player stood, banker 5 draws", "S2 H2 D4 C3 SA", false, true, "3"},
      {"player stood on 7, banker 0 draws and loses", "S3 HK D4 CQ S5", false, true, "2"},
      {"player draws on 4, banker 3 stands on an 8", "SA H3 D3 CK S8", true, false, "1"},
      {"banker 3 draws on a 9", "S2 H3 D3 CK S9 S2", true, true, "1"},
      {"banker 4 stands on an ace", "S2 H2 D2 C2 SA", true, false, "2,4,5"},
      {"banker 4 draws on a 2", "SA H2 DK C2 S2 S3", true, true, "1,4"},
      {"banker 5 draws on a 4, lucky 6 on three cards", "SK H2 DQ C3 S4 HA", true, true, "1,6"},
      {"banker 5 stands on a 3", "SK H2 D3 C3 S3", true, false, "2"},
      {"banker 6 draws on a 7", "SA H2 D2 C4 S7 S5", true, true, "1"},
      {"banker 6 stands on a 9: lucky 6 on two cards", "S2 H2 D3 C4 S9", true, false, "1,6"},
      {"banker 7 stands on a 6", "SA H3 D2 C4 S6", true, false, "2"},
      {"lucky 6 on three cards, banker pair", "S2 HA DK CA S2 H4", true, true, "1,4,6"},
      {"pairs by rank, not by points or suit", "S5 D10 H5 SK S9 H8", true, true, "2,5"},
      {"third cards never make a pair", "S2 H3 DK CK S2 H3", true, true, "1,6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Card> cards = Cards(c.cards);
    std::size_t next = 0;
    const Coup coup = DealCoup([&] {
      EXPECT_LT(next, cards.size()) << "drew more cards than the hand has";
      return next < cards.size() ? cards[next++] : Card{};
    });
    EXPECT_EQ(next, cards.size()) << "cards left undrawn";
    ASSERT_GE(cards.size(), 4u);
    EXPECT_EQ(coup.p1, cards[0]);
    EXPECT_EQ(coup.b1, cards[1]);
    EXPECT_EQ(coup.p2, cards[2]);
    EXPECT_EQ(coup.b2, cards[3]);
    EXPECT_EQ(coup.p3.has_value(), c.player_third);
    EXPECT_EQ(coup.b3.has_value(), c.banker_third);
    if (c.player_third && coup.p3) {
      EXPECT_EQ(*coup.p3, cards[4]);
    }
    if (c.banker_third && coup.b3) {
      EXPECT_EQ(*coup.b3, cards.back());
    }
    EXPECT_EQ(ResultText(ResultCodes(coup)), c.result);
  }
}

TEST(ShoeTest, HoldsEightFullDecksInAFixedOrderPerSeed) {
  const Shoe shoe(1);
  ASSERT_EQ(shoe.Order().size(), 416u);
  std::map<std::string, int> counts;
  for (Card card : shoe.Order()) ++counts[CardText(card)];
  EXPECT_EQ(counts.size(), 52u);
  for (const auto& [text, count] : counts) EXPECT_EQ(count, 8) << text;

  EXPECT_EQ(Shoe(1).Order(), shoe.Order());
  EXPECT_NE(Shoe(2).Order(), shoe.Order());
  EXPECT_EQ(Shoe(3, 1).Order().size(), 52u);

  // The order is pinned: the engine and the shuffle are defined to the bit, so a change here
  // means a replayed seed would no longer give the shoe a log recorded.
  std::string first;
  for (int i = 0; i < 6; ++i) first += CardText(shoe.Order()[i]) + " ";
  EXPECT_EQ(first, "DQ S10 CA DJ DQ D7 ");
}

TEST(ShoeTest, BurnsByTheFirstCardAndEndsAtTheCutCard) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Shoe shoe(seed);
    const Card first = shoe.Order()[0];
    EXPECT_EQ(shoe.BurnCount(), 1 + (first.rank >= 10 ? 10 : first.rank));
    const int size = static_cast<int>(shoe.Order().size());
    EXPECT_GE(size - shoe.CutPosition(), 14);
    EXPECT_LE(size - shoe.CutPosition(), 16);

    // The first card dealt is the one after the burn.
    EXPECT_EQ(shoe.Remaining(), size - shoe.BurnCount());
    const Card after_burn = shoe.Order()[static_cast<std::size_t>(shoe.BurnCount())];

    // Coups are dealt while the cut card is still in; the coup that brings it out is
    // finished from the cards behind it.
    int coups = 0;
    bool first_checked = false;
    while (!shoe.CutCardOut()) {
      const int before = shoe.Remaining();
      const Coup coup = DealCoup([&] { return shoe.Draw(); });
      if (!first_checked) {
        EXPECT_EQ(coup.p1, after_burn);
        first_checked = true;
      }
      ++coups;
      EXPECT_LE(before - shoe.Remaining(), 6);
    }
    EXPECT_GE(shoe.Remaining(), 14 - 6 + 1);
    EXPECT_GT(coups, 50);
  }
}

}  // namespace
}  // namespace tablebot::sim
