// Shoes in the store: each game row keeps the shoe it was dealt from, a shuffle starts the
// next, and a shoe's results read back in the order dealt, by any later connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/operator_log.h"
#include "core/roads.h"
#include "store/catalogue.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::FreshDatabase;

ResultRecord Result(const std::string& codes) {
  ResultRecord r;
  r.codes = codes;
  return r;
}

std::string RoadsOf(Catalogue& catalogue, int64_t shoe) {
  auto results = catalogue.ShoeResults(shoe);
  EXPECT_TRUE(results.has_value());
  std::vector<core::GameOutcome> games;
  for (const std::string& codes : *results) games.push_back(*core::OutcomeOfCodes(codes));
  return core::RoadText(core::ComputeRoads(games));
}

TEST(ShoeCatalogueTest, GamesKeepTheirShoeAcrossAShuffleAndARestart) {
  base::DatabaseSettings settings = FreshDatabase("shoes");
  base::OperatorLog log;
  Database db(log);
  ASSERT_GT(db.ConnectPool(settings), 0);
  Catalogue catalogue(db);

  // The first shoe starts with the schema.
  ASSERT_EQ(*catalogue.CurrentShoe(), 1);
  // A shuffle before any game (the table shuffles at start) makes no empty shoe.
  EXPECT_EQ(*catalogue.StartShoe(), 1);

  for (const char* game : {"G1", "G2", "G3", "G4"}) {
    ASSERT_EQ(catalogue.OpenGame(game), OpenOutcome::kOpened);
  }
  ASSERT_EQ(catalogue.RecordResult("G1", Result("3")), RecordOutcome::kRecorded);
  ASSERT_EQ(catalogue.RecordResult("G2", Result("1,4")), RecordOutcome::kRecorded);
  ASSERT_EQ(catalogue.CancelGame("G3"), CancelOutcome::kCancelled);  // not on the roads
  ASSERT_EQ(catalogue.RecordResult("G4", Result("1")), RecordOutcome::kRecorded);
  EXPECT_EQ(*catalogue.ShoeOfGame("G4"), 1);

  // The shuffle mid-run: the next games, opened or first seen by their cards, are shoe 2;
  // a second shuffle message before them changes nothing.
  EXPECT_EQ(*catalogue.StartShoe(), 2);
  EXPECT_EQ(*catalogue.StartShoe(), 2);
  ASSERT_EQ(catalogue.OpenGame("G5"), OpenOutcome::kOpened);
  ASSERT_TRUE(catalogue.RecordCards("G6", "1", "2", "", "3", "4", ""));
  ASSERT_EQ(catalogue.RecordResult("G5", Result("2,5")), RecordOutcome::kRecorded);
  EXPECT_EQ(*catalogue.ShoeOfGame("G6"), 2);
  EXPECT_EQ(*catalogue.ShoeOfGame("unknown"), 0);

  // A restart: another pool reads the same roads for each shoe.
  Database restarted(log);
  ASSERT_GT(restarted.ConnectPool(settings), 0);
  Catalogue again(restarted);
  EXPECT_EQ(*again.CurrentShoe(), 2);
  EXPECT_EQ(RoadsOf(again, 1), "bead: T Bb B\nbig: TBB\neye:\nsmall:\nroach:");
  EXPECT_EQ(RoadsOf(again, 2), "bead: Pp\nbig: P\neye:\nsmall:\nroach:");
  EXPECT_EQ(RoadsOf(again, 3), "bead:\nbig:\neye:\nsmall:\nroach:");
}

}  // namespace
}  // namespace tablebot::store
