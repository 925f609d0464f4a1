#include "core/roads.h"

#include <array>
#include <utility>

namespace tablebot::core {
namespace {

// Which cells of a road's grid are taken; grows to the right as needed.
class Grid {
 public:
  bool Taken(GridCell at) const {
    return at.column < static_cast<int>(columns_.size()) && columns_[at.column][at.row];
  }
  void Take(GridCell at) {
    if (at.column >= static_cast<int>(columns_.size())) columns_.resize(at.column + 1);
    columns_[at.column][at.row] = true;
  }

 private:
  std::vector<std::array<bool, kRoadRows>> columns_;
};

// Where the runs of a road (their lengths, in order) are drawn. A run starts at the top of
// the column after the previous run's start (or further right, when a tail took that top
// cell) and goes down; it turns right for good at the bottom row or above a taken cell.
std::vector<std::vector<GridCell>> PlaceRuns(const std::vector<int>& run_lengths) {
  std::vector<std::vector<GridCell>> placed;
  Grid grid;
  int start = -1;
  for (int length : run_lengths) {
    ++start;
    while (grid.Taken({start, 0})) ++start;
    GridCell at{start, 0};
    bool turned = false;
    std::vector<GridCell> cells;
    for (int i = 0; i < length; ++i) {
      if (i > 0) {
        const GridCell below{at.column, at.row + 1};
        if (!turned && below.row < kRoadRows && !grid.Taken(below)) {
          at = below;
        } else {
          turned = true;
          ++at.column;
        }
      }
      grid.Take(at);
      cells.push_back(at);
    }
    placed.push_back(std::move(cells));
  }
  return placed;
}

std::vector<BigRoadColumn> BuildBigRoad(std::span<const GameOutcome> games, int& leading_ties) {
  std::vector<BigRoadColumn> columns;
  leading_ties = 0;
  for (const GameOutcome& game : games) {
    if (game.winner == Winner::kTie) {
      if (columns.empty()) {
        ++leading_ties;
      } else {
        ++columns.back().entries.back().ties_after;
      }
      continue;
    }
    if (columns.empty() || columns.back().side != game.winner) {
      columns.push_back(BigRoadColumn{.side = game.winner, .entries = {}});
    }
    columns.back().entries.push_back(BigRoadEntry{
        .side = game.winner, .banker_pair = game.banker_pair, .player_pair = game.player_pair});
  }
  std::vector<int> lengths;
  for (const BigRoadColumn& c : columns) lengths.push_back(static_cast<int>(c.entries.size()));
  const std::vector<std::vector<GridCell>> cells = PlaceRuns(lengths);
  for (size_t c = 0; c < columns.size(); ++c) {
    for (size_t r = 0; r < columns[c].entries.size(); ++r) columns[c].entries[r].cell = cells[c][r];
  }
  return columns;
}

// The derived road that looks `k` columns back (1 big eye boy, 2 small road, 3 cockroach).
// Each big-road entry from column k row 1 on (or column k + 1 row 0, when column k has one
// entry) gets a mark:
//   - the first entry of a column: red when the two columns before it, k apart, are of
//     equal length (the table "repeats"), else blue;
//   - a later entry at row r: look at column c - k. Red when it reaches row r too; blue
//     when r is the first row past its end; red again when r is further past.
std::vector<DerivedMark> DerivedRoad(const std::vector<BigRoadColumn>& big, int k) {
  std::vector<RoadColour> colours;
  auto length = [&](int c) { return static_cast<int>(big[c].entries.size()); };
  for (int c = k; c < static_cast<int>(big.size()); ++c) {
    for (int r = 0; r < length(c); ++r) {
      if (c == k && r == 0) continue;
      bool red = false;
      if (r == 0) {
        red = length(c - 1) == length(c - 1 - k);
      } else {
        red = length(c - k) != r;
      }
      colours.push_back(red ? RoadColour::kRed : RoadColour::kBlue);
    }
  }
  std::vector<int> runs;
  for (size_t i = 0; i < colours.size(); ++i) {
    if (i == 0 || colours[i] != colours[i - 1]) runs.push_back(0);
    ++runs.back();
  }
  const std::vector<std::vector<GridCell>> cells = PlaceRuns(runs);
  std::vector<DerivedMark> marks;
  size_t next = 0;
  for (const std::vector<GridCell>& run : cells) {
    for (const GridCell& cell : run) marks.push_back(DerivedMark{colours[next++], cell});
  }
  return marks;
}

ShoeCounts CountGames(std::span<const GameOutcome> games) {
  ShoeCounts counts;
  for (const GameOutcome& game : games) {
    ++counts.games;
    switch (game.winner) {
      case Winner::kBanker:
        ++counts.banker;
        break;
      case Winner::kPlayer:
        ++counts.player;
        break;
      case Winner::kTie:
        ++counts.tie;
        break;
    }
    counts.banker_pair += game.banker_pair ? 1 : 0;
    counts.player_pair += game.player_pair ? 1 : 0;
  }
  return counts;
}

char Letter(Winner winner) {
  switch (winner) {
    case Winner::kBanker:
      return 'B';
    case Winner::kPlayer:
      return 'P';
    case Winner::kTie:
      break;
  }
  return 'T';
}

std::string MarksText(const std::vector<DerivedMark>& marks) {
  std::string text;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i > 0 && marks[i].colour != marks[i - 1].colour) text += ' ';
    text += marks[i].colour == RoadColour::kRed ? 'R' : 'U';
  }
  return text;
}

// "name:" and, when there is any, a blank and the road.
std::string Line(const char* name, const std::string& road) {
  return road.empty() ? std::string(name) + ":" : std::string(name) + ": " + road;
}

}  // namespace

std::optional<GameOutcome> OutcomeOfCodes(std::string_view codes) {
  GameOutcome outcome;
  int winners = 0;
  while (true) {
    const size_t comma = codes.find(',');
    const std::string_view code = codes.substr(0, comma);
    if (code == "1" || code == "2" || code == "3") {
      ++winners;
      outcome.winner = code == "1" ? Winner::kBanker : code == "2" ? Winner::kPlayer : Winner::kTie;
    } else if (code == "4") {
      outcome.banker_pair = true;
    } else if (code == "5") {
      outcome.player_pair = true;
    }
    if (comma == std::string_view::npos) break;
    codes.remove_prefix(comma + 1);
  }
  if (winners != 1) return std::nullopt;
  return outcome;
}

Roads ComputeRoads(std::span<const GameOutcome> games) {
  Roads roads;
  roads.bead.assign(games.begin(), games.end());
  roads.big = BuildBigRoad(games, roads.leading_ties);
  roads.big_eye_boy = DerivedRoad(roads.big, 1);
  roads.small_road = DerivedRoad(roads.big, 2);
  roads.cockroach = DerivedRoad(roads.big, 3);
  roads.counts = CountGames(games);
  return roads;
}

std::string RoadText(const Roads& roads) {
  std::string bead;
  for (const GameOutcome& game : roads.bead) {
    if (!bead.empty()) bead += ' ';
    bead += Letter(game.winner);
    if (game.banker_pair) bead += 'b';
    if (game.player_pair) bead += 'p';
  }
  std::string big(static_cast<size_t>(roads.leading_ties), 'T');
  for (size_t c = 0; c < roads.big.size(); ++c) {
    if (c > 0) big += ' ';
    for (const BigRoadEntry& entry : roads.big[c].entries) {
      big += Letter(entry.side);
      big.append(static_cast<size_t>(entry.ties_after), 'T');
    }
  }
  return Line("bead", bead) + "\n" + Line("big", big) + "\n" +
         Line("eye", MarksText(roads.big_eye_boy)) + "\n" +
         Line("small", MarksText(roads.small_road)) + "\n" +
         Line("roach", MarksText(roads.cockroach));
}

std::string CountsText(const ShoeCounts& counts) {
  return "games " + std::to_string(counts.games) + ": B " + std::to_string(counts.banker) + " P " +
         std::to_string(counts.player) + " T " + std::to_string(counts.tie) + " Bb " +
         std::to_string(counts.banker_pair) + " Pp " + std::to_string(counts.player_pair);
}

}  // namespace tablebot::core
