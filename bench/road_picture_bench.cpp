// Draws and encodes the road picture of a shoe of 80 games (the most a shoe deals) and
// prints the time per picture and its PNG size; with a path, also writes the picture there.
//
//   QT_QPA_PLATFORM=offscreen road_picture_bench [out.png]
//
// The CPU time of the process is the figure to compare; the picture is drawn on the
// lifecycle's thread after each result, so it should stay within a few milliseconds.
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/roads.h"
#include "settlement/road_picture.h"

namespace {

// A shoe drawn from a fixed seed with a baccarat table's odds: banker 45.9%, player 44.6%,
// tie 9.5%; each pair about 7.5%.
std::vector<tablebot::core::GameOutcome> Shoe(int games) {
  std::mt19937 random(29);
  std::uniform_real_distribution<double> draw(0, 1);
  std::vector<tablebot::core::GameOutcome> shoe;
  for (int i = 0; i < games; ++i) {
    const double d = draw(random);
    tablebot::core::GameOutcome g;
    g.winner = d < 0.459   ? tablebot::core::Winner::kBanker
               : d < 0.905 ? tablebot::core::Winner::kPlayer
                           : tablebot::core::Winner::kTie;
    g.banker_pair = draw(random) < 0.075;
    g.player_pair = draw(random) < 0.075;
    shoe.push_back(g);
  }
  return shoe;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::vector<tablebot::core::GameOutcome> shoe = Shoe(80);
  constexpr int kRuns = 50;
  std::string png = tablebot::settlement::DrawRoadPicture(
      tablebot::core::ComputeRoads(shoe));  // warms the font cache
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  for (int i = 0; i < kRuns; ++i) {
    png = tablebot::settlement::DrawRoadPicture(tablebot::core::ComputeRoads(shoe));
  }
  const double cpu_ms =
      1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / kRuns;
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      kRuns;
  std::printf(
      "road picture, 80-game shoe: %.2f ms cpu, %.2f ms wall per picture; %zu bytes (%dx%d)\n",
      cpu_ms, wall_ms, png.size(), tablebot::settlement::road_picture::kWidth,
      tablebot::settlement::road_picture::PictureHeight());
  if (argc > 1) {
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) return 1;
    std::fwrite(png.data(), 1, png.size(), file);
    std::fclose(file);
  }
  return 0;
}
