// The game's stakes the checks read from memory: loaded from the database by a handler
// that starts with a game already under way, and given back by every message that was
// reserved but not booked.
#include <gtest/gtest.h>

#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

bool IsConfirmation(const std::string& text) { return text.find("投注成功") != std::string::npos; }

TEST(StakeBook, AHandlerStartedMidGameChecksAgainstTheStakesAlreadyBooked) {
  BettingWorld w("book_restart");
  ASSERT_TRUE(SeedMember(w.db_settings, "r1", "10000"));
  ASSERT_TRUE(SeedMember(w.db_settings, "r2", "10000"));
  w.handler->SetSideLimit(1000);
  w.Bet("庄900", "r1", "1", "甲");

  // What a restarted process has: the same database, nothing in memory.
  w.handler =
      std::make_unique<betting::BetHandler>(*w.catalogue, *w.outbound, w.state, w.texts, w.log);
  w.handler->SetSideLimit(1000);
  w.ClearSent();
  w.Bet("庄200", "r2", "2", "乙");  // 900 + 200 on banker against 0 on player
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_FALSE(IsConfirmation(w.SentTexts()[0]));
  EXPECT_TRUE(w.log.Contains("bet refused (side_limit): member r2"));
  EXPECT_EQ(w.Balance("r2"), 10000);

  w.ClearSent();
  w.Bet("庄100", "r2", "3", "乙");  // exactly to the limit
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_TRUE(IsConfirmation(w.SentTexts()[0]));
}

// Member limit 1000 throughout: a stake still counted after its message was refused or
// failed would refuse the next message.
TEST(StakeBook, StakesNotBookedAreGivenBackAndReplyBetsCount) {
  BettingWorld w("book_release");
  ASSERT_TRUE(SeedMember(w.db_settings, "g1", "950"));
  w.SetMemberLimit(1000);
  ASSERT_TRUE(
      ExecSql(w.db_settings, "alter table play add constraint no_tie check (fangwei <> '和')"));

  w.Bet("庄800和100", "g1", "1", "甲");  // the tie row fails the transaction
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});
  w.ClearSent();
  w.Bet("庄960", "g1", "2", "甲");  // the balance refuses it at the debit
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{BalanceRefusalText()});
  w.ClearSent();
  w.Bet("庄800", "g1", "3", "甲");
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_TRUE(IsConfirmation(w.SentTexts()[0]));

  // A reply bet skips the limits but its stake counts against the next typed one.
  w.ClearSent();
  w.ReplyBet("庄100", "甲", "4", "g1");
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_TRUE(IsConfirmation(w.SentTexts()[0]));
  w.ClearSent();
  w.Bet("庄150", "g1", "5", "甲");  // 800 + 100 + 150 over 1000
  EXPECT_TRUE(w.log.Contains("bet refused (member_limit): member g1"));
  EXPECT_EQ(w.Balance("g1"), 50);
  EXPECT_TRUE(w.catalogue->Audit().Holds());
}

// Side limit 1000: a stake refused at the debit still counted on its side would refuse
// another member's bet up to the limit for the rest of the game.
TEST(StakeBook, AStakeRefusedAtTheDebitLeavesItsSide) {
  BettingWorld w("book_side_release");
  ASSERT_TRUE(SeedMember(w.db_settings, "p1", "50"));
  ASSERT_TRUE(SeedMember(w.db_settings, "p2", "10000"));
  w.handler->SetSideLimit(1000);
  w.Bet("庄900", "p1", "1", "甲");
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{BalanceRefusalText()});
  w.ClearSent();
  w.Bet("庄1000", "p2", "2", "乙");
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_TRUE(IsConfirmation(w.SentTexts()[0]));
}

// The book keeps four games besides the one in use; when all four have a booking in
// flight, the game just loaded is the only one left to forget, and its hold must stay
// valid (and its reservation kept).
TEST(StakeBook, AGameJustLoadedIsKeptWhenEveryOtherHasABookingInFlight) {
  BettingWorld w("book_evict");
  betting::StakeBook book(*w.catalogue);
  betting::SideTotals stake;
  stake[core::Side::kBanker] = 100;
  for (const char* game : {"e1", "e2", "e3", "e4"}) {
    betting::StakeBook::Hold hold = book.Open(game, "m1");
    ASSERT_TRUE(hold.loaded());
    hold.Reserve(stake);  // in flight until Keep
  }
  {
    betting::StakeBook::Hold hold = book.Open("e5", "m1");
    ASSERT_TRUE(hold.loaded());
    hold.Reserve(stake);
    EXPECT_EQ(hold.OnSide(core::Side::kBanker), 100);
    EXPECT_EQ(hold.MemberTotal(), 100);
  }
  EXPECT_EQ(book.Open("e5", "m2").OnSide(core::Side::kBanker), 100);
  for (const char* game : {"e1", "e2", "e3", "e4", "e5"}) book.Keep(game);
}

}  // namespace
}  // namespace tablebot::testing
