// The roads of a shoe: the records a baccarat player reads before betting, computed from
// the shoe's results in the order they were dealt.
//
//   bead plate   one cell per game, down six rows then the next column;
//   big road     a column per run of one winner (banker or player); a tie is marked on the
//                entry before it, ties before the first win are kept at the start; a run
//                longer than the room below turns right (the "dragon tail");
//   big eye boy, small road, cockroach road
//                one red or blue mark per big-road entry, comparing the big road with
//                itself 1, 2 or 3 columns back (see DerivedRoad in roads.cpp).
//
// Plain values and pure functions: no I/O, no threads; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::core {

enum class Winner : uint8_t { kBanker, kPlayer, kTie };

// One game as the roads see it.
struct GameOutcome {
  Winner winner = Winner::kBanker;
  bool banker_pair = false;
  bool player_pair = false;
  bool operator==(const GameOutcome&) const = default;
};

// The outcome of a result as the feed codes it ("1,4": banker wins with a banker pair;
// "1" banker, "2" player, "3" tie, "4" banker pair, "5" player pair, "6" lucky 6). nullopt
// when the codes name no winner, or more than one.
std::optional<GameOutcome> OutcomeOfCodes(std::string_view codes);

// Rows of every road's grid.
inline constexpr int kRoadRows = 6;

// A place on a road's grid: column from the left, row from the top.
struct GridCell {
  int column = 0;
  int row = 0;
  bool operator==(const GridCell&) const = default;
};

// One big-road entry: a banker or player win, the ties that followed it and the pairs of
// its own game.
struct BigRoadEntry {
  Winner side = Winner::kBanker;  // never kTie
  int ties_after = 0;
  bool banker_pair = false;
  bool player_pair = false;
  GridCell cell;  // where it is drawn (after any turn to the right)
};

// A run of one side: the entries of one logical column, top to bottom.
struct BigRoadColumn {
  Winner side = Winner::kBanker;
  std::vector<BigRoadEntry> entries;
};

enum class RoadColour : uint8_t { kRed, kBlue };

struct DerivedMark {
  RoadColour colour = RoadColour::kRed;
  GridCell cell;  // drawn like the big road: a column per run of one colour
};

struct ShoeCounts {
  int banker = 0;
  int player = 0;
  int tie = 0;
  int banker_pair = 0;
  int player_pair = 0;
  int games = 0;
};

struct Roads {
  std::vector<GameOutcome> bead;  // game k sits at column k / 6, row k % 6
  int leading_ties = 0;           // ties before the first banker or player win
  std::vector<BigRoadColumn> big;
  std::vector<DerivedMark> big_eye_boy;
  std::vector<DerivedMark> small_road;
  std::vector<DerivedMark> cockroach;
  ShoeCounts counts;
};

// The roads of a shoe whose games, in the order dealt, are `games`.
Roads ComputeRoads(std::span<const GameOutcome> games);

// The roads as text, five lines joined by "\n" (no final one):
//   bead: B P T Bb Pp Bbp      one token per game, then b / p for a banker / player pair
//   big: TBB PTP BBB           the big road's columns, each entry its letter and a T per
//                              tie after it (leading ties open the first column)
//   eye: RRR UUU R             big eye boy, R red and U blue, a blank where the colour
//   small: ...                 changes; the small road and the cockroach road alike
//   roach: ...
std::string RoadText(const Roads& roads);

// The counts as one line, e.g. "games 6: B 3 P 2 T 1 Bb 1 Pp 0".
std::string CountsText(const ShoeCounts& counts);

}  // namespace tablebot::core
