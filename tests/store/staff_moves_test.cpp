// The staff's credits and debits against the real database: once per message whatever
// the deliveries, refusals kept, and the money exact beside members' bookings at the same
// moment. Also what the desk reads back: the member's card, the name search, the day.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "store/catalogue.h"
#include "store/staff_reads.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryValue;
using testing::SeedMember;

class StaffMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = FreshDatabase("staff_moves");
    settings_.pool_size = 12;
    ASSERT_EQ(db_.ConnectPool(settings_), 12);
    ASSERT_TRUE(SeedMember(settings_, "1001", "500.00"));
  }
  static StaffMoveRequest Move(const std::string& cause, const std::string& amount, bool debit,
                               const std::string& member = "1001") {
    return StaffMoveRequest{"admin:-42:" + cause, member, "77", amount, debit, "note"};
  }
  std::string Yue(const std::string& member = "1001") {
    return QueryValue(settings_, "SELECT yue FROM user WHERE userid='" + member + "'");
  }
  std::string Count(const std::string& table) {
    return QueryValue(settings_, "SELECT COUNT(*) FROM " + table);
  }

  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
};

TEST_F(StaffMovesTest, EachMessageMovesOnceAndARepeatAnswersItsFirstOutcome) {
  const StaffMoveResult credit = catalogue_.MoveByStaff(Move("1", "100.50", false));
  ASSERT_EQ(credit.outcome, StaffMoveOutcome::kDone) << credit.reason;
  EXPECT_FALSE(credit.repeated);
  EXPECT_EQ(credit.balance, "600.50");
  EXPECT_EQ(QueryValue(settings_, "SELECT id FROM ledger WHERE cause='admin:-42:1'"),
            std::to_string(credit.ledger_id));
  EXPECT_EQ(QueryValue(settings_, "SELECT staff_id FROM staff_move WHERE cause='admin:-42:1'"),
            "77");

  const StaffMoveResult again = catalogue_.MoveByStaff(Move("1", "100.50", false));
  EXPECT_EQ(again.outcome, StaffMoveOutcome::kDone);
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.ledger_id, credit.ledger_id);
  EXPECT_EQ(again.balance, "600.50");

  // A debit above the balance is refused and stays refused once the balance would cover it.
  const StaffMoveResult short_debit = catalogue_.MoveByStaff(Move("2", "700", true));
  EXPECT_EQ(short_debit.outcome, StaffMoveOutcome::kShort);
  EXPECT_EQ(short_debit.balance, "600.50");
  ASSERT_EQ(catalogue_.MoveByStaff(Move("3", "200", false)).outcome, StaffMoveOutcome::kDone);
  const StaffMoveResult refused_again = catalogue_.MoveByStaff(Move("2", "700", true));
  EXPECT_EQ(refused_again.outcome, StaffMoveOutcome::kShort);
  EXPECT_TRUE(refused_again.repeated);

  const StaffMoveResult debit = catalogue_.MoveByStaff(Move("4", "800.50", true));
  EXPECT_EQ(debit.outcome, StaffMoveOutcome::kDone);
  EXPECT_EQ(debit.balance, "0.00");
  EXPECT_EQ(catalogue_.MoveByStaff(Move("5", "1", true, "9999")).outcome,
            StaffMoveOutcome::kNoMember);
  EXPECT_EQ(Yue(), "0.00");
  EXPECT_EQ(Count("ledger WHERE kind IN ('credit', 'debit')"), "3");
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

TEST_F(StaffMovesTest, ConcurrentDeliveriesOfOneMessageMoveOnce) {
  std::vector<std::thread> threads;
  std::vector<StaffMoveResult> results(16);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = catalogue_.MoveByStaff(Move("9", "250", false)); });
  }
  for (std::thread& t : threads) t.join();
  int first = 0;
  for (const StaffMoveResult& r : results) {
    EXPECT_EQ(r.outcome, StaffMoveOutcome::kDone) << r.reason;
    EXPECT_EQ(r.balance, "750.00");
    first += r.repeated ? 0 : 1;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Yue(), "750.00");
  EXPECT_EQ(Count("ledger WHERE cause='admin:-42:9'"), "1");
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

TEST_F(StaffMovesTest, CreditsDebitsAndBetsOnOneBalanceAtOnceStayExact) {
  ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  std::atomic<int> debits_done{0}, bets_booked{0};
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(catalogue_.MoveByStaff(Move("c" + std::to_string(i), "10.25", false)).outcome,
                StaffMoveOutcome::kDone);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto r = catalogue_.MoveByStaff(Move("d" + std::to_string(i), "20", true));
      if (r.outcome == StaffMoveOutcome::kDone) ++debits_done;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      BetRecord bet{"G1", "1001", 10, "庄", 0.95, "Alice"};
      const auto r = catalogue_.BookBets("1001", 10, {bet}, "1001:" + std::to_string(i));
      if (r.outcome == BookingOutcome::kBooked) ++bets_booked;
    }
  });
  for (std::thread& t : threads) t.join();
  // 500 + 30 × 10.25 − 20 × debits − 10 × bets, to the cent.
  const int64_t cents = 50000 + kRounds * 1025 - debits_done * 2000 - bets_booked * 1000;
  const std::string expected = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                               std::to_string(cents % 100);
  EXPECT_EQ(Yue(), expected);
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

TEST_F(StaffMovesTest, TheCardTheSearchAndTheDay) {
  ASSERT_TRUE(SeedMember(settings_, "1002", "50"));
  ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  BetRecord bet{"G1", "1001", 100, "庄", 0.95, "Old name"};
  ASSERT_EQ(catalogue_.BookBets("1001", 100, {bet}, "a").outcome, BookingOutcome::kBooked);
  bet.member_name = "小明_100%";
  ASSERT_EQ(catalogue_.BookBets("1001", 100, {bet}, "b").outcome, BookingOutcome::kBooked);
  bet.member_id = "1002";
  bet.member_name = "小红";
  ASSERT_EQ(catalogue_.BookBets("1002", 100, {bet}, "c").outcome,
            BookingOutcome::kNotEnoughBalance);
  ASSERT_EQ(catalogue_.MoveByStaff(Move("1", "100", false, "1002")).outcome,
            StaffMoveOutcome::kDone);
  ASSERT_EQ(catalogue_.BookBets("1002", 100, {bet}, "d").outcome, BookingOutcome::kBooked);

  StaffReads reads(db_);
  const auto card = reads.ReadMemberCard("1001", "G1");
  ASSERT_TRUE(card) << card.error().reason;
  EXPECT_TRUE(card->exists);
  EXPECT_EQ(card->name, "小明_100%");
  EXPECT_EQ(card->balance, "300.00");
  EXPECT_EQ(card->open_bets.size(), 2u);
  ASSERT_EQ(card->ledger.size(), 3u);  // opening, two stakes; newest first
  EXPECT_EQ(card->ledger[0].amount, "-100.00");
  EXPECT_EQ(card->ledger[0].balance_after, "300.00");
  EXPECT_EQ(card->ledger[2].balance_after, "500.00");

  // The pattern's own wildcards match only themselves.
  const auto found = reads.FindMembers("_100%");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].member_id, "1001");
  EXPECT_EQ(reads.FindMembers("%")->size(), 1u);
  EXPECT_EQ(reads.FindMembers("Old")->size(), 0u);  // the last-seen name counts
  EXPECT_EQ(reads.FindMembers("小")->size(), 2u);

  const int64_t now = std::stoll(QueryValue(settings_, "SELECT UNIX_TIMESTAMP()"));
  const auto day = reads.ReadDayReport(now - 3600, now + 3600);
  ASSERT_TRUE(day) << day.error().reason;
  EXPECT_EQ(day->games, 1);
  EXPECT_EQ(day->bets, 3);
  EXPECT_EQ(day->turnover, "300.00");
  EXPECT_EQ(day->house, "300.00");
  ASSERT_EQ(day->staff.size(), 1u);
  EXPECT_EQ(day->staff[0].staff_id, "77");
  EXPECT_EQ(day->staff[0].credits, 1);
  EXPECT_EQ(day->staff[0].credited, "100.00");
  ASSERT_EQ(day->members.size(), 2u);
  EXPECT_EQ(day->members[0].net, "-100.00");  // 1002 lost 100, 1001 lost 200
  EXPECT_EQ(day->members[1].net, "-200.00");
}

}  // namespace
}  // namespace tablebot::store
