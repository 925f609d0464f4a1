// The road picture by its pixels: each road's marks in their cells and colours, the pair
// dots, the tie strokes, and the latest columns of a road longer than the picture.
#include "settlement/road_picture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <string>
#include <vector>

#include "core/roads.h"

namespace tablebot::settlement {
namespace {

using road_picture::kBanker;
using road_picture::kPlayer;
using road_picture::kTie;
using road_picture::Road;
using road_picture::SectionOf;

constexpr uint32_t kWhite = 0xFFFFFFFF;

QImage Draw(const std::vector<std::string>& codes) {
  std::vector<core::GameOutcome> games;
  for (const std::string& c : codes) games.push_back(*core::OutcomeOfCodes(c));
  const std::string png = DrawRoadPicture(core::ComputeRoads(games));
  return QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
}

// The pixel at (dx, dy) from the centre of a road's cell (column as shown, row).
uint32_t At(const QImage& image, Road road, int column, int row, int dx = 0, int dy = 0) {
  const road_picture::Section s = SectionOf(road);
  const int cx = column * s.cell + s.cell / 2;
  const int cy = s.top + row * s.cell + s.cell / 2;
  return static_cast<uint32_t>(image.pixel(cx + dx, cy + dy));
}

TEST(RoadPictureTest, MarksEachRoadInItsCellsAndColours) {
  // B B P(banker pair) T P B B B: big road columns BB, PTP, BBB.
  const QImage image = Draw({"1", "1", "2,4", "3", "2", "1", "1", "1"});
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), road_picture::kWidth);
  EXPECT_EQ(image.height(), road_picture::PictureHeight());

  // Bead plate: filled circles (sampled above their character), down then right.
  EXPECT_EQ(At(image, Road::kBead, 0, 0, 0, -14), kBanker);
  EXPECT_EQ(At(image, Road::kBead, 0, 2, 0, -14), kPlayer);
  EXPECT_EQ(At(image, Road::kBead, 0, 3, 0, -14), kTie);
  EXPECT_EQ(At(image, Road::kBead, 1, 1, 0, -14), kBanker);  // game 8
  EXPECT_EQ(At(image, Road::kBead, 1, 2, 0, -14), kWhite);   // no game 9
  // The banker pair's dot at the top left of the player's circle.
  EXPECT_EQ(At(image, Road::kBead, 0, 2, -12, -12), kBanker);
  EXPECT_EQ(At(image, Road::kBead, 0, 2, 0, 14), kPlayer);

  // Big road: rings (the ring at the radius, white inside), a tie's green stroke through the
  // entry before it.
  EXPECT_EQ(At(image, Road::kBig, 0, 1, 11, 0), kBanker);
  EXPECT_EQ(At(image, Road::kBig, 0, 1), kWhite);
  EXPECT_EQ(At(image, Road::kBig, 1, 0, 11, 0), kPlayer);
  EXPECT_EQ(At(image, Road::kBig, 1, 0), kTie);
  EXPECT_EQ(At(image, Road::kBig, 2, 2, -11, 0), kBanker);
  EXPECT_EQ(At(image, Road::kBig, 3, 0, 11, 0), kWhite);

  // Big eye boy from column 1 row 1: (1,1) column 0 has row 1 -> red; (2,0) lengths 2 vs 2
  // -> red; (2,1) red; (2,2) column 1 ends at row 2 -> blue. Rings: R R R in one column.
  EXPECT_EQ(At(image, Road::kBigEyeBoy, 0, 0, 7, 0), kBanker);
  EXPECT_EQ(At(image, Road::kBigEyeBoy, 0, 2, 7, 0), kBanker);
  EXPECT_EQ(At(image, Road::kBigEyeBoy, 1, 0, 7, 0), kPlayer);
  EXPECT_EQ(At(image, Road::kBigEyeBoy, 1, 0), kWhite);
  // Small road from column 2 row 1: (2,1) column 0 has row 1 -> red; (2,2) column 0 ends at
  // row 2 -> blue. Filled circles.
  EXPECT_EQ(At(image, Road::kSmall, 0, 0), kBanker);
  EXPECT_EQ(At(image, Road::kSmall, 1, 0), kPlayer);
  // Cockroach road: nothing before column 3.
  EXPECT_EQ(At(image, Road::kCockroach, 0, 0), kWhite);
}

TEST(RoadPictureTest, ALongRoadShowsItsLatestColumns) {
  // 40 columns of one entry each, banker and player by turns: more than the big road holds.
  std::vector<std::string> codes;
  for (int i = 0; i < 40; ++i) codes.push_back(i % 2 == 0 ? "1" : "2");
  const QImage image = Draw(codes);
  const road_picture::Section big = SectionOf(Road::kBig);
  const int first = road_picture::FirstShownColumn(big, 39);
  ASSERT_GT(first, 0);
  // Column 39 (a player's) is the last shown, one free column after it.
  EXPECT_EQ(At(image, Road::kBig, 39 - first, 0, 11, 0), kPlayer);
  EXPECT_EQ(At(image, Road::kBig, 38 - first, 0, 11, 0), kBanker);
  EXPECT_EQ(At(image, Road::kBig, 40 - first, 0, 11, 0), kWhite);
  // The bead plate holds them all (7 columns).
  EXPECT_EQ(At(image, Road::kBead, 6, 3, 0, -14), kPlayer);
}

}  // namespace
}  // namespace tablebot::settlement
