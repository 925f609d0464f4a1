#include "core/roads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tablebot::core {
namespace {

// A shoe written as result codes, one game per entry ("1,4": banker wins, banker pair).
Roads RoadsOf(const std::vector<std::string>& codes) {
  std::vector<GameOutcome> games;
  for (const std::string& c : codes) {
    const std::optional<GameOutcome> game = OutcomeOfCodes(c);
    EXPECT_TRUE(game.has_value()) << c;
    if (game) games.push_back(*game);
  }
  return ComputeRoads(games);
}

// A shoe written as winners only: "BBPT..." (B banker, P player, T tie).
Roads RoadsOfLetters(const std::string& letters) {
  std::vector<std::string> codes;
  for (char c : letters) codes.push_back(c == 'B' ? "1" : c == 'P' ? "2" : "3");
  return RoadsOf(codes);
}

TEST(RoadsTest, ReadsTheFeedsResultCodes) {
  struct Case {
    const char* codes;
    std::optional<GameOutcome> outcome;
  };
  const Case cases[] = {
      {"1", GameOutcome{Winner::kBanker, false, false}},
      {"2,5", GameOutcome{Winner::kPlayer, false, true}},
      {"3,4,5", GameOutcome{Winner::kTie, true, true}},
      {"1,4,6", GameOutcome{Winner::kBanker, true, false}},  // lucky 6 is not on the roads
      {"4", std::nullopt},                                   // no winner
      {"1,2", std::nullopt},                                 // two winners
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeOfCodes(c.codes), c.outcome) << c.codes;
}

// The text form of whole shoes: bead plate with pairs, big road with its ties, and the three
// derived roads worked out by hand below.
TEST(RoadsTest, TextOfShoes) {
  struct Case {
    std::vector<std::string> codes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "bead:\nbig:\neye:\nsmall:\nroach:"},
      // Pairs on the bead plate only; a tie joins the entry before it. Four columns of one:
      // every new column repeats the pattern (equal lengths), so the derived roads are red.
      {{"1,4", "2,5", "3", "1,4,5", "2"},
       "bead: Bb Pp T Bbp P\nbig: B PT B P\neye: RR\nsmall: R\nroach:"},
      // Ties before the first win open the first column; ties after ties add up.
      {{"3", "3,4", "1", "1", "3", "3", "2"},
       "bead: T Tb B B T T P\nbig: TTBBTT P\neye:\nsmall:\nroach:"},
      // Nothing but ties: no column, the ties alone.
      {{"3", "3"}, "bead: T T\nbig: TT\neye:\nsmall:\nroach:"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoadText(RoadsOf(c.codes)), c.text);
}

// Columns of lengths 2 1 3 1 1 2 (B B | P | B B B | P | B | P P).
// Big eye boy (k = 1) starts at column 2 row 0, since column 1 has a single entry:
//   (2,0) new column: lengths of columns 1 and 0 are 1 and 2, unequal  -> U
//   (2,1) column 1 has 1 entry: row 1 is the first past its end        -> U
//   (2,2) row 2 is further past                                        -> R
//   (3,0) columns 2, 1: 3 vs 1 -> U     (4,0) columns 3, 2: 1 vs 3    -> U
//   (5,0) columns 4, 3: 1 vs 1 -> R     (5,1) column 4 ends at row 1  -> U
// Small road (k = 2) starts at column 2 row 1:
//   (2,1) column 0 has row 1 -> R       (2,2) column 0 ends at row 2  -> U
//   (3,0) columns 2, 0: 3 vs 2 -> U     (4,0) columns 3, 1: 1 vs 1    -> R
//   (5,0) columns 4, 2: 1 vs 3 -> U     (5,1) column 3 ends at row 1  -> U
// Cockroach road (k = 3) starts at column 4 row 0 (column 3 has a single entry):
//   (4,0) columns 3, 0: 1 vs 2 -> U     (5,0) columns 4, 1: 1 vs 1    -> R
//   (5,1) column 2 has row 1 -> R
TEST(RoadsTest, DerivedRoadsByHand) {
  const Roads roads = RoadsOfLetters("BBPBBBPBPP");
  EXPECT_EQ(RoadText(roads),
            "bead: B B P B B B P B P P\nbig: BB P BBB P B PP\neye: UU R UU R U\n"
            "small: R UU R UU\nroach: U RR");
  // Ties change no derived road: they sit on the entry before them.
  auto derived = [](const std::string& text) { return text.substr(text.find("\neye")); };
  EXPECT_EQ(derived(RoadText(RoadsOfLetters("TBTBPTBBBPTTBPP"))), derived(RoadText(roads)));
  // The marks are laid out like the big road: a column per colour run.
  const std::vector<GridCell> eye_cells = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}, {3, 0}, {4, 0}};
  ASSERT_EQ(roads.big_eye_boy.size(), eye_cells.size());
  for (size_t i = 0; i < eye_cells.size(); ++i) EXPECT_EQ(roads.big_eye_boy[i].cell, eye_cells[i]);
}

// Columns 1 and 4 (B | P P P P), big eye boy from column 1 row 1: row 1 is the first past
// column 0's end -> U; rows 2 and 3 are further past -> R R. Column 1 starts nothing.
TEST(RoadsTest, FurtherPastTheEndIsRed) {
  EXPECT_EQ(RoadText(RoadsOfLetters("BPPPP")),
            "bead: B P P P P\nbig: B PPPP\neye: U RR\nsmall:\nroach:");
}

// A streak longer than six rows turns right along the bottom row; the next column stops
// above that tail and turns right there; a column whose top cell a tail took starts further
// right.
TEST(RoadsTest, LongStreaksTurnRight) {
  const Roads roads = RoadsOfLetters("BBBBBBBBPPPPPPPBBBBBP");
  ASSERT_EQ(roads.big.size(), 4u);
  auto cells = [&](size_t column) {
    std::vector<GridCell> out;
    for (const BigRoadEntry& e : roads.big[column].entries) out.push_back(e.cell);
    return out;
  };
  EXPECT_EQ(cells(0), (std::vector<GridCell>{
                          {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 5}, {2, 5}}));
  EXPECT_EQ(cells(1),
            (std::vector<GridCell>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 4}, {3, 4}}));
  EXPECT_EQ(cells(2), (std::vector<GridCell>{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 3}}));
  EXPECT_EQ(cells(3), (std::vector<GridCell>{{3, 0}}));

  // A run that turns at the top row: the next column starts past its tail.
  const Roads flat = RoadsOfLetters("BBBBBBBPPPPPPPBBBBBBBBBBBBBBBBBBBBBBBBP");
  const std::vector<BigRoadColumn>& big = flat.big;
  ASSERT_EQ(big.size(), 4u);
  EXPECT_EQ(big[2].entries[0].cell, (GridCell{2, 0}));
  EXPECT_EQ(big[2].entries[3].cell, (GridCell{2, 3}));
  EXPECT_EQ(big[2].entries[4].cell, (GridCell{3, 3}));  // (2,4) is column 1's tail
  EXPECT_EQ(big[3].entries[0].cell, (GridCell{3, 0}));
}

TEST(RoadsTest, CountsTheShoe) {
  const Roads roads = RoadsOf({"1,4", "2,5", "3", "1,4,5", "2", "3,5"});
  const ShoeCounts& c = roads.counts;
  EXPECT_EQ(CountsText(c), "games 6: B 2 P 2 T 2 Bb 2 Pp 3");
}

}  // namespace
}  // namespace tablebot::core
