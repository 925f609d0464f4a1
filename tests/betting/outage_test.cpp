// The database goes away and comes back while bets and a settlement are under way: no
// money moves without its rows, members are told the truth, and the settlement completes
// once the server answers again. The audit holds at the end.
#include <gtest/gtest.h>

#include "settlement/settlement.h"
#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

TEST(DatabaseOutage, BetsAreRefusedHonestlyAndTheSettlementCompletesAfterwards) {
  PrivateDatabaseServer server;
  ASSERT_TRUE(server.ok());
  BettingWorld w(server.FreshDatabase("outage"), /*pool_size=*/2);
  ASSERT_TRUE(SeedMember(w.db_settings, "o1", "1000"));

  w.Bet("庄100", "o1", "1", "甲");
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_NE(w.SentTexts()[0].find("投注成功"), std::string::npos);

  // Down: the member hears that nothing was booked, not that the balance is short.
  ASSERT_TRUE(server.Down());
  w.ClearSent();
  w.Bet("庄100", "o1", "2", "甲");
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});
  EXPECT_TRUE(w.log.Contains("bet refused (unavailable): member o1"));
  // That failure may have committed: the game's stakes are read again, which fails too.
  w.ClearSent();
  w.Bet("庄100", "o1", "22", "甲");
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});
  EXPECT_TRUE(w.log.Contains("the stakes of game 12345 could not be read"));

  // Up again: the pool reconnects by itself.
  ASSERT_TRUE(server.Up());
  w.ClearSent();
  w.Bet("庄100", "o1", "3", "甲");
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_NE(w.SentTexts()[0].find("投注成功"), std::string::npos);
  EXPECT_EQ(w.Balance("o1"), 800);

  // The result is recorded, then the server goes down before the payouts.
  settlement::Settlement settlement(*w.catalogue, base::Settings{}, w.log, *w.outbound);
  ASSERT_EQ(w.catalogue->RecordResult("12345", {.codes = "1", .main_side = "庄"}),
            store::RecordOutcome::kRecorded);
  ASSERT_TRUE(server.Down());
  EXPECT_FALSE(settlement.SettleRecorded("12345").complete);
  settlement.ResumeSettlements();  // still down: nothing, and no harm
  ASSERT_TRUE(server.Up());
  // As the retry loop does: a pass may still meet a connection of the old server (its
  // statements went with it; the first use fails and drops them), the next one completes.
  for (int pass = 0; pass < 5 && QueryValue(w.db_settings,
                                            "select state from game where "
                                            "ju='12345'") != "settled";
       ++pass) {
    settlement.ResumeSettlements();
  }
  EXPECT_EQ(w.Balance("o1"), 800 + 2 * 195);
  EXPECT_EQ(QueryValue(w.db_settings, "select state from game where ju='12345'"), "settled");
  settlement.ResumeSettlements();
  EXPECT_EQ(w.Balance("o1"), 1190) << "each bet paid once";

  const store::AuditReport audit = w.catalogue->Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

}  // namespace
}  // namespace tablebot::testing
