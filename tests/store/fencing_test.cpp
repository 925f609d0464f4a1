// The lease's fencing number against a real MariaDB: every money transaction of a process
// whose number is no longer the lease's, or whose lease has gone unrenewed for more than
// half its time, writes nothing; a process without a lease (an operator's --repair run)
// is not fenced; and the number grows with each new holder, also after a holder gave the
// lease back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "store/catalogue.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using std::chrono::seconds;
using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryValue;
using testing::SeedMember;

constexpr const char* kGroup = "-100777";

BetRecord Bet(const std::string& game, const std::string& member, int32_t stake) {
  return {game, member, stake, "庄", 0.95, "name " + member};
}

class FencingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = FreshDatabase("fencing");
    settings_.pool_size = 4;
    ASSERT_EQ(db_.ConnectPool(settings_), 4);
    LeaseHolder holder;
    ASSERT_EQ(catalogue_.TakeLease(kGroup, "A", 30, &holder), LeaseOutcome::kTaken);
    ASSERT_EQ(holder.fence, 1);
    ASSERT_TRUE(SeedMember(settings_, "m1", "1000"));
    ASSERT_TRUE(SeedMember(settings_, "m2", "1000"));
    // A bet to pay in G1 and one to refund in the cancelled G2, booked by the holder.
    HoldAs("A", 1);
    ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
    ASSERT_EQ(catalogue_.OpenGame("G2"), OpenOutcome::kOpened);
    ASSERT_EQ(catalogue_.BookBets("m1", 100, {Bet("G1", "m1", 100)}, "m1:1").outcome,
              BookingOutcome::kBooked);
    ASSERT_EQ(catalogue_.BookBets("m1", 50, {Bet("G2", "m1", 50)}, "m1:2").outcome,
              BookingOutcome::kBooked);
    ASSERT_EQ(catalogue_.CancelGame("G2"), CancelOutcome::kCancelled);
    paid_bet_ = std::stoll(QueryValue(settings_, "SELECT id FROM play WHERE ju='G1'"));
    refunded_bet_ = std::stoll(QueryValue(settings_, "SELECT id FROM play WHERE ju='G2'"));
  }

  // This process as the holder `owner` with fencing number `number`, its last renewal
  // confirmed `ago`.
  void HoldAs(const std::string& owner, int64_t number, seconds ago = seconds(0)) {
    fence_ = std::make_unique<base::LeaseFence>();
    fence_->Hold({kGroup, owner, number}, seconds(30), base::LeaseFence::Clock::now() - ago);
    catalogue_.SetFence(fence_.get());
  }

  // Another instance takes the lease over once it has expired.
  void TakenOverBy(const std::string& owner, int64_t expected_number) {
    ASSERT_TRUE(
        ExecSql(settings_, "UPDATE instance_lease SET expires_at = NOW(3) - INTERVAL 1 SECOND"));
    LeaseHolder holder;
    ASSERT_EQ(catalogue_.TakeLease(kGroup, owner, 30, &holder), LeaseOutcome::kTaken);
    ASSERT_EQ(holder.fence, expected_number);
  }

  // Everything a money transaction could change.
  std::string Money() {
    return QueryValue(settings_,
                      "SELECT CONCAT((SELECT COUNT(*) FROM user), '/', "
                      "(SELECT SUM(yue) FROM user), '/', (SELECT SUM(liushui) FROM user), '/', "
                      "(SELECT COUNT(*) FROM ledger), '/', (SELECT COUNT(*) FROM play), '/', "
                      "(SELECT COUNT(peifu) FROM play))");
  }

  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
  std::unique_ptr<base::LeaseFence> fence_;
  int64_t paid_bet_ = 0;
  int64_t refunded_bet_ = 0;
};

// Each money transaction, as the stale holder A after B took over, and as the holder itself
// when its lease has gone unrenewed past half its time: nothing written. The same
// transaction as the current holder writes (so the case would catch a check that refuses
// everything).
struct MoneyCase {
  std::string name;
  std::function<bool(Catalogue&)> run;  // true when it moved money
};

std::vector<MoneyCase> MoneyCases(const int64_t& paid_bet, const int64_t& refunded_bet) {
  return {
      {"booking",
       [](Catalogue& c) {
         return c.BookBets("m2", 100, {Bet("G1", "m2", 100)}, "m2:1").outcome ==
                BookingOutcome::kBooked;
       }},
      {"group-commit batch",
       [](Catalogue& c) {
         const auto results = c.BookBatch({{"m1", 10, {Bet("G1", "m1", 10)}, "m1:3"},
                                           {"m2", 20, {Bet("G1", "m2", 20)}, "m2:2"}});
         return results.size() == 2 && results[0].outcome == BookingOutcome::kBooked &&
                results[1].outcome == BookingOutcome::kBooked;
       }},
      {"payout",
       [&paid_bet](Catalogue& c) {
         return c.PayBet(paid_bet, "m1", core::Money::FromUnits(195), 95, "G1") ==
                PayOutcome::kPaid;
       }},
      {"refund",
       [&refunded_bet](Catalogue& c) {
         return c.RefundBet(refunded_bet, "m1", 50, "G2") == PayOutcome::kPaid;
       }},
      {"member credit",
       [](Catalogue& c) {
         return c.AdjustBalance("m2", "25", "test", "credit:t1").outcome == AdjustOutcome::kDone;
       }},
      {"member debit",
       [](Catalogue& c) {
         return c.AdjustBalance("m2", "-25", "test", "debit:t1").outcome == AdjustOutcome::kDone;
       }},
      {"member add",
       [](Catalogue& c) {
         return c.AddMember("m9", "100", "test", "opening:m9").outcome == AdjustOutcome::kDone;
       }},
  };
}

TEST_F(FencingTest, AStaleOrUnrenewedHolderMovesNoMoney) {
  TakenOverBy("B", 2);
  for (const MoneyCase& c : MoneyCases(paid_bet_, refunded_bet_)) {
    const std::string before = Money();
    HoldAs("A", 1);
    EXPECT_FALSE(c.run(catalogue_)) << c.name << ": stale number";
    EXPECT_EQ(Money(), before) << c.name << ": stale number";
    EXPECT_TRUE(fence_->Lost()) << c.name << ": the stale holder learns it lost the lease";

    HoldAs("B", 2, seconds(16));  // the current number, but unrenewed past half of 30 s
    EXPECT_FALSE(c.run(catalogue_)) << c.name << ": unrenewed";
    EXPECT_EQ(Money(), before) << c.name << ": unrenewed";
    EXPECT_FALSE(fence_->Lost()) << c.name << ": unrenewed is not lost";

    HoldAs("B", 2);
    EXPECT_TRUE(c.run(catalogue_)) << c.name << ": the holder";
    EXPECT_NE(Money(), before) << c.name << ": the holder";
  }
}

// An operator's --repair run holds no lease: its words are not fenced, whoever serves.
TEST_F(FencingTest, AProcessWithoutALeaseIsNotFenced) {
  TakenOverBy("B", 2);
  Catalogue repair(db_);
  EXPECT_EQ(repair.AdjustBalance("m2", "5", "operator", "credit:op1").outcome,
            AdjustOutcome::kDone);
  base::LeaseFence never_held;
  repair.SetFence(&never_held);
  EXPECT_EQ(repair.AdjustBalance("m2", "5", "operator", "credit:op2").outcome,
            AdjustOutcome::kDone);
  EXPECT_EQ(QueryValue(settings_, "SELECT yue FROM user WHERE userid='m2'"), "1010.00");
}

// The number grows with every new holder and never starts again: a holder that gives the
// lease back keeps the row, and renewing needs the holder's own number.
TEST_F(FencingTest, TheNumberGrowsWithEachHolderAndRenewalNeedsIt) {
  EXPECT_EQ(catalogue_.RenewLease(kGroup, "A", 1, 30), LeaseOutcome::kTaken);
  LeaseHolder holder;
  EXPECT_EQ(catalogue_.TakeLease(kGroup, "A", 30, &holder), LeaseOutcome::kTaken);
  EXPECT_EQ(holder.fence, 1) << "the holder renewing keeps its number";
  EXPECT_EQ(catalogue_.TakeLease(kGroup, "B", 30, &holder), LeaseOutcome::kHeldByAnother);
  EXPECT_EQ(holder.owner, "A");
  ASSERT_TRUE(catalogue_.ReleaseLease(kGroup, "A"));
  ASSERT_EQ(catalogue_.TakeLease(kGroup, "B", 30, &holder), LeaseOutcome::kTaken);
  EXPECT_EQ(holder.fence, 2);
  EXPECT_EQ(catalogue_.RenewLease(kGroup, "A", 1, 30, &holder), LeaseOutcome::kHeldByAnother);
  EXPECT_EQ(holder.owner, "B");
  TakenOverBy("A", 3);  // the same owner name coming back is a new holder too
  EXPECT_EQ(catalogue_.RenewLease(kGroup, "B", 2, 30), LeaseOutcome::kHeldByAnother);
  EXPECT_EQ(catalogue_.RenewLease(kGroup, "A", 3, 30), LeaseOutcome::kTaken);
}

}  // namespace
}  // namespace tablebot::store
