// Commit outcomes, retries and node failover, against the run's MariaDB: the pool reaches
// the server through a forwarder that cuts the connection at a chosen moment, so a lost
// COMMIT (committed or not) and a lost node are real faults, not stand-ins.
#include "store/commit_outcome.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "store/catalogue.h"
#include "store/group_commit.h"
#include "store/transaction_retry.h"
#include "tests/support/cut_proxy.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::CutProxy;
using testing::FreshDatabase;
using testing::QueryValue;
using testing::SeedMember;
using testing::SqlLiteral;

BetRecord Bet(const std::string& game, const std::string& member, int32_t stake) {
  BetRecord bet;
  bet.game_number = game;
  bet.member_id = member;
  bet.member_name = "m" + member;
  bet.stake = stake;
  bet.side = "庄";
  bet.odds = 0.95;
  return bet;
}

// The run's database reached over TCP, first through a CutProxy (node 1), then directly
// (node 2): the same data either way, so a move between them loses nothing.
class CommitOutcomeTest : public ::testing::Test {
 protected:
  void Open(const std::string& label, int pool_size = 2) {
    settings_ = FreshDatabase(label);
    settings_.socket.clear();
    proxy_ = std::make_unique<CutProxy>(settings_.port);
    settings_.nodes = {"127.0.0.1:" + std::to_string(proxy_->port()),
                       "127.0.0.1:" + std::to_string(settings_.port)};
    settings_.pool_size = pool_size;
    ASSERT_EQ(db_.ConnectPool(settings_), pool_size);
    ASSERT_TRUE(SeedMember(settings_, "1", "1000.00"));
    ASSERT_TRUE(SeedMember(settings_, "2", "1000.00"));
    ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  }
  std::string Yue(const std::string& member) {
    return QueryValue(settings_, "SELECT yue FROM user WHERE userid=" + SqlLiteral(member));
  }
  std::string Count(const std::string& sql) { return QueryValue(settings_, sql); }

  base::DatabaseSettings settings_;
  std::unique_ptr<CutProxy> proxy_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
};

TEST_F(CommitOutcomeTest, ErrorsThatRunTheTransactionAgain) {
  for (unsigned int error : {1213u, 1205u, 1047u, 2006u, 2013u, 1927u}) {
    EXPECT_TRUE(RetryableError(error)) << error;
  }
  for (unsigned int error : {0u, 1062u, 1146u, 1064u}) EXPECT_FALSE(RetryableError(error)) << error;
  EXPECT_TRUE(ConnectionLostError(2013));
  EXPECT_FALSE(ConnectionLostError(1213));
  // The pauses between runs give up at once on an error that is not retryable: a write the
  // server refused (a duplicate cause) must never run again.
  RetryPauses refused;
  EXPECT_FALSE(refused.Again(1062));
  EXPECT_FALSE(refused.Again(0));
  EXPECT_EQ(refused.retries(), 0);
  RetryPauses aborted;
  EXPECT_TRUE(aborted.Again(1213));
  EXPECT_EQ(aborted.retries(), 1);
}

// A booking whose COMMIT lost its connection is answered by what the database holds:
// booked with the balance it left when the server committed, booked by running it again
// when the server never saw the COMMIT. Either way exactly one stake row, one debit.
TEST_F(CommitOutcomeTest, ABookingLostInItsCommitIsResolvedByItsCause) {
  struct Case {
    CutProxy::Cut cut;
    const char* delivery;
    const char* log;
  };
  const Case cases[] = {
      {CutProxy::Cut::kAfterServer, "1:100", "and it committed (stake:1:100 found)"},
      {CutProxy::Cut::kBeforeServer, "1:101", "running it again"},
  };
  Open("commit_unknown_booking");
  int booked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    Database db(log_);
    auto settings = settings_;
    ASSERT_EQ(db.ConnectPool(settings), 2);
    ASSERT_EQ(db.ActiveNode(), "127.0.0.1:" + std::to_string(proxy_->port()));
    Catalogue catalogue(db);
    proxy_->CutAtCommit(c.cut);
    const BookingResult result = catalogue.BookBets("1", 100, {Bet("G1", "1", 100)}, c.delivery);
    ++booked;
    EXPECT_EQ(proxy_->cuts(), booked);
    EXPECT_EQ(result.outcome, BookingOutcome::kBooked);
    EXPECT_EQ(result.new_balance, 1000 - 100 * booked);
    EXPECT_TRUE(log_.Contains(c.log)) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(
        Count("SELECT count(*) FROM ledger WHERE cause='stake:" + std::string(c.delivery) + "'"),
        "1");
  }
  EXPECT_EQ(Yue("1"), "800.00");
  EXPECT_EQ(Count("SELECT count(*) FROM play"), "2");
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

// A payout and a refund lost in their commits: reported paid when the server committed
// (not "rolled back", and not paid twice by a later pass).
TEST_F(CommitOutcomeTest, APayoutLostInItsCommitAfterTheServerCommittedIsPaid) {
  Open("commit_unknown_payout");
  ASSERT_EQ(catalogue_.BookBets("1", 100, {Bet("G1", "1", 100)}, "1:1").outcome,
            BookingOutcome::kBooked);
  ASSERT_EQ(catalogue_.BookBets("2", 50, {Bet("G1", "2", 50)}, "2:1").outcome,
            BookingOutcome::kBooked);
  const int64_t first = std::stoll(Count("SELECT min(id) FROM play"));
  proxy_->CutAtCommit(CutProxy::Cut::kAfterServer);
  EXPECT_EQ(catalogue_.PayBet(first, "1", core::Money::FromUnits(195), 95, "G1"),
            PayOutcome::kPaid);
  EXPECT_EQ(proxy_->cuts(), 1);
  EXPECT_FALSE(log_.Contains("rolled back"));
  EXPECT_EQ(catalogue_.PayBet(first, "1", core::Money::FromUnits(195), 95, "G1"),
            PayOutcome::kAlreadyPaid);
  EXPECT_EQ(Yue("1"), "1095.00");

  // A refund cut before the server sees its COMMIT (on a pool of its own) runs again.
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings_), 2);
  Catalogue catalogue(db);
  proxy_->CutAtCommit(CutProxy::Cut::kBeforeServer);
  EXPECT_EQ(catalogue.RefundBet(first + 1, "2", 50, "G1"), PayOutcome::kPaid);
  EXPECT_EQ(proxy_->cuts(), 2);
  EXPECT_EQ(Yue("2"), "1000.00");
  EXPECT_EQ(Count("SELECT count(*) FROM ledger WHERE cause LIKE 'refund:%'"), "1");
}

// A staff's or operator's credit lost in its commit is resolved by its ledger cause like a
// booking: done, with the balance it left and its ledger row, and never made twice; the
// same cause again changes nothing and names the earlier row.
TEST_F(CommitOutcomeTest, ACreditLostInItsCommitIsResolvedByItsCause) {
  struct Case {
    CutProxy::Cut cut;
    const char* cause;
    const char* log;
  };
  const Case cases[] = {
      {CutProxy::Cut::kAfterServer, "admin:-100:7", "and it committed (admin:-100:7 found)"},
      {CutProxy::Cut::kBeforeServer, "admin:-100:8", "credit of member 1 aborted by the server"},
  };
  Open("commit_unknown_credit");
  int credited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    proxy_->CutAtCommit(c.cut);
    const AdjustResult result = catalogue_.AdjustBalance("1", "12.50", "staff", c.cause);
    ++credited;
    EXPECT_EQ(proxy_->cuts(), credited);
    EXPECT_EQ(result.outcome, AdjustOutcome::kDone) << result.reason;
    EXPECT_EQ(result.new_balance.ToDecimal(), credited == 1 ? "1012.50" : "1025.00");
    EXPECT_EQ(std::to_string(result.ledger_id),
              Count("SELECT id FROM ledger WHERE cause='" + std::string(c.cause) + "'"));
    EXPECT_TRUE(log_.Contains(c.log)) << ::testing::PrintToString(log_.Lines());

    const AdjustResult again = catalogue_.AdjustBalance("1", "12.50", "staff", c.cause);
    EXPECT_EQ(again.outcome, AdjustOutcome::kAlreadyDone);
    EXPECT_EQ(again.ledger_id, result.ledger_id);
  }
  EXPECT_EQ(Yue("1"), "1025.00");
  EXPECT_EQ(Count("SELECT count(*) FROM ledger WHERE cause LIKE 'admin:%'"), "2");
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

// The group commit lost in its commit after the server committed: every message of the
// batch is confirmed as booked, none is left unanswered as "already booked".
TEST_F(CommitOutcomeTest, AGroupBookingLostInItsCommitConfirmsEveryMessage) {
  Open("commit_unknown_batch", 3);
  proxy_->CutAtCommit(CutProxy::Cut::kAfterServer);
  const std::vector<BookingRequest> requests = {
      {"1", 100, {Bet("G1", "1", 100)}, "1:7"},
      {"2", 30, {Bet("G1", "2", 30)}, "2:7"},
      {"1", 2000, {Bet("G1", "1", 2000)}, "1:8"},  // more than the balance
  };
  const std::vector<BookingResult> results = catalogue_.BookBatch(requests);
  EXPECT_EQ(proxy_->cuts(), 1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, BookingOutcome::kBooked);
  EXPECT_EQ(results[0].new_balance, 900);
  EXPECT_EQ(results[1].outcome, BookingOutcome::kBooked);
  EXPECT_EQ(results[1].new_balance, 970);
  EXPECT_EQ(results[2].outcome, BookingOutcome::kNotEnoughBalance);
  EXPECT_EQ(Count("SELECT count(*) FROM ledger WHERE kind='stake'"), "2");
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

// A node lost: the pool moves every connection to the next node that answers, and stays
// there when the first one comes back (no writing through two nodes).
TEST_F(CommitOutcomeTest, ThePoolMovesToTheNextNodeWhenItsNodeIsLost) {
  Open("node_failover", 3);
  const std::string first = "127.0.0.1:" + std::to_string(proxy_->port());
  const std::string second = "127.0.0.1:" + std::to_string(settings_.port);
  EXPECT_EQ(db_.ActiveNode(), first);
  proxy_->Close();
  EXPECT_EQ(catalogue_.BookBets("1", 10, {Bet("G1", "1", 10)}, "1:1").outcome,
            BookingOutcome::kBooked);
  EXPECT_EQ(db_.ActiveNode(), second);
  EXPECT_TRUE(log_.Contains("database node " + first + " lost; the pool writes through " + second));
  // Every pooled connection is on the second node now.
  std::vector<Lease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(db_.Take());
  for (Lease& lease : leases) {
    ASSERT_TRUE(lease);
    auto port = db_.Query(lease, "SELECT @@port AS port");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->ColumnText("port"), std::to_string(settings_.port));
  }
  leases.clear();

  // A pool started while the first node is away begins on the second.
  Database later(log_);
  ASSERT_EQ(later.ConnectPool(settings_), 3);
  EXPECT_EQ(later.ActiveNode(), second);
}

// A lock wait that times out (another session holds the member's row) fails the attempt;
// the booking runs again and is booked once the row is free.
TEST_F(CommitOutcomeTest, ABookingAbortedByALockWaitRunsAgain) {
  settings_ = FreshDatabase("retry_lock_wait");
  settings_.lock_wait_seconds = 1;
  ASSERT_EQ(db_.ConnectPool(settings_), 4);
  ASSERT_TRUE(SeedMember(settings_, "1", "1000.00"));
  ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);

  MYSQL* holder = mysql_init(nullptr);
  ASSERT_NE(
      mysql_real_connect(holder, "localhost", settings_.user.c_str(), settings_.password.c_str(),
                         settings_.name.c_str(), 0, settings_.socket.c_str(), 0),
      nullptr);
  ASSERT_EQ(mysql_query(holder, "BEGIN"), 0);
  ASSERT_EQ(mysql_query(holder, "SELECT yue FROM user WHERE userid='1' FOR UPDATE"), 0);
  mysql_free_result(mysql_store_result(holder));
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    mysql_query(holder, "ROLLBACK");
  });
  const BookingResult result = catalogue_.BookBets("1", 10, {Bet("G1", "1", 10)}, "1:1");
  release.join();
  EXPECT_EQ(result.outcome, BookingOutcome::kBooked);
  EXPECT_TRUE(log_.Contains("aborted by the server (error 1205); running it again"));
  EXPECT_EQ(Yue("1"), "990.00");

  // An operator's debit waits behind the same lock, and runs again the same way.
  ASSERT_EQ(mysql_query(holder, "BEGIN"), 0);
  ASSERT_EQ(mysql_query(holder, "SELECT yue FROM user WHERE userid='1' FOR UPDATE"), 0);
  mysql_free_result(mysql_store_result(holder));
  std::thread release_again([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    mysql_query(holder, "ROLLBACK");
  });
  const AdjustResult debit = catalogue_.AdjustBalance("1", "-90", "operator", "debit:op1");
  release_again.join();
  mysql_close(holder);
  EXPECT_EQ(debit.outcome, AdjustOutcome::kDone) << debit.reason;
  EXPECT_EQ(debit.new_balance.ToDecimal(), "900.00");
  EXPECT_TRUE(log_.Contains("debit of member 1 aborted by the server (error 1205)"));
  EXPECT_EQ(Yue("1"), "900.00");
}

}  // namespace
}  // namespace tablebot::store
