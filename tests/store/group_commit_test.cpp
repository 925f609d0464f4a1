// Bookings of several messages in one transaction: each message gets the outcome it would
// get on its own (the same requests booked one at a time and as one batch leave the same
// rows, ledger and audit), a failed statement falls back to booking one by one, and threads
// booking at once all get their own committed outcome.
#include "store/group_commit.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "store/catalogue.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryRows;
using testing::QueryValue;
using testing::SeedMember;
using testing::SqlLiteral;

BetRecord Bet(const std::string& game, const std::string& member, int32_t stake,
              const std::string& side) {
  return {game, member, stake, side, side == "庄" ? 0.95 : 1, "name " + member};
}

BookingRequest Request(const std::string& member, const std::string& key,
                       std::vector<BetRecord> bets) {
  int32_t total = 0;
  for (const BetRecord& bet : bets) total += bet.stake;
  return {member, total, std::move(bets), key};
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void Open(const std::string& label) {
    settings_ = FreshDatabase(label);
    settings_.pool_size = 8;
    ASSERT_EQ(db_.ConnectPool(settings_), 8);
    ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  }
  std::string Yue(const std::string& member) {
    return QueryValue(settings_, "SELECT floor(yue) FROM user WHERE userid=" + SqlLiteral(member));
  }
  std::string Liushui(const std::string& member) {
    return QueryValue(settings_,
                      "SELECT floor(liushui) FROM user WHERE userid=" + SqlLiteral(member));
  }
  std::string Rows(const std::string& member) {
    return QueryValue(settings_, "SELECT count(*) FROM play WHERE userid=" + SqlLiteral(member));
  }

  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
};

TEST_F(GroupCommitTest, EachMessageOfABatchGetsItsOwnOutcome) {
  Open("batch_outcomes");
  ASSERT_TRUE(SeedMember(settings_, "a", "1000"));
  ASSERT_TRUE(SeedMember(settings_, "b", "150"));
  ASSERT_TRUE(SeedMember(settings_, "d", "1000"));
  ASSERT_TRUE(SeedMember(settings_, "e", "100.50"));  // cents count, in both directions
  ASSERT_EQ(catalogue_.OpenGame("G2"), OpenOutcome::kOpened);
  ASSERT_TRUE(catalogue_.CloseGame("G2"));
  ASSERT_EQ(catalogue_.BookBets("d", 100, {Bet("G1", "d", 100, "闲")}, "d:1").outcome,
            BookingOutcome::kBooked);

  BookingRequest unsound = Request("a", "a:9", {Bet("G1", "a", 100, "庄")});
  unsound.total = 50;  // not the sum of its stakes
  const std::vector<BookingRequest> batch = {
      Request("a", "a:1", {Bet("G1", "a", 100, "庄")}),
      Request("b", "b:1", {Bet("G1", "b", 200, "和")}),  // more than b holds
      Request("b", "b:2", {Bet("G1", "b", 100, "和")}),  // b's refusal above took nothing
      Request("c", "c:1", {Bet("G1", "c", 100, "庄")}),  // no member row
      Request("d", "d:1", {Bet("G1", "d", 100, "闲")}),  // booked before the batch
      Request("a", "a:1", {Bet("G1", "a", 100, "庄")}),  // earlier in this batch
      Request("d", "d:3", {Bet("G2", "d", 100, "闲")}),  // closed game
      Request("a", "a:2", {Bet("G1", "a", 200, "闲")}),
      unsound,
      Request("d", "d:2", {Bet("G1", "d", 50, "庄对"), Bet("G1", "d", 50, "闲对")}),
      Request("e", "e:1", {Bet("G1", "e", 100, "和")}),
      Request("e", "e:2", {Bet("G1", "e", 1, "和")}),  // 0.50 left
  };
  const std::vector<BookingResult> results = catalogue_.BookBatch(batch);

  struct Expected {
    BookingOutcome outcome;
    int32_t balance;
  };
  const std::vector<Expected> expected = {
      {BookingOutcome::kBooked, 900},   {BookingOutcome::kNotEnoughBalance, 0},
      {BookingOutcome::kBooked, 50},    {BookingOutcome::kNotEnoughBalance, 0},
      {BookingOutcome::kDuplicate, 0},  {BookingOutcome::kDuplicate, 0},
      {BookingOutcome::kGameClosed, 0}, {BookingOutcome::kBooked, 700},
      {BookingOutcome::kFailed, 0},     {BookingOutcome::kBooked, 800},
      {BookingOutcome::kBooked, 0},     {BookingOutcome::kNotEnoughBalance, 0},
  };
  ASSERT_EQ(results.size(), expected.size());
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i) + " (" + batch[i].delivery_key + ")");
    EXPECT_EQ(results[i].outcome, expected[i].outcome);
    if (results[i].outcome == BookingOutcome::kBooked) {
      EXPECT_EQ(results[i].new_balance, expected[i].balance);
    }
  }

  EXPECT_EQ(Yue("a"), "700");
  EXPECT_EQ(Liushui("a"), "300");
  EXPECT_EQ(Rows("a"), "2");
  EXPECT_EQ(Yue("b"), "50");
  EXPECT_EQ(Liushui("b"), "100");
  EXPECT_EQ(Yue("d"), "800");
  EXPECT_EQ(Rows("d"), "3");
  EXPECT_EQ(QueryValue(settings_, "SELECT yue FROM user WHERE userid='e'"), "0.50");
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM ledger WHERE kind='stake'"), "6");
  EXPECT_TRUE(log_.Contains(
      "differs from the sum of their stakes"));  // the unsound message, refused and logged
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

TEST_F(GroupCommitTest, AStatementErrorRollsTheBatchBackAndBooksEachOnItsOwn) {
  Open("batch_fallback");
  for (const char* member : {"a", "b", "d"}) ASSERT_TRUE(SeedMember(settings_, member, "1000"));
  // The server refuses b's row after a's and b's debits went through in the batch.
  ASSERT_TRUE(ExecSql(settings_, "ALTER TABLE play ADD CONSTRAINT no_tie CHECK (fangwei <> '和')"));

  const std::vector<BookingResult> results = catalogue_.BookBatch({
      Request("a", "a:1", {Bet("G1", "a", 100, "庄")}),
      Request("b", "b:1", {Bet("G1", "b", 100, "和")}),
      Request("d", "d:1", {Bet("G1", "d", 300, "闲")}),
  });

  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, BookingOutcome::kBooked);
  EXPECT_EQ(results[0].new_balance, 900);
  EXPECT_EQ(results[1].outcome, BookingOutcome::kFailed);
  EXPECT_EQ(results[2].outcome, BookingOutcome::kBooked);
  EXPECT_EQ(results[2].new_balance, 700);
  EXPECT_EQ(Yue("a"), "900");
  EXPECT_EQ(Yue("b"), "1000");
  EXPECT_EQ(Liushui("b"), "0");
  EXPECT_EQ(Rows("b"), "0");
  EXPECT_EQ(Yue("d"), "700");
  EXPECT_TRUE(log_.Contains("booking them one by one"));
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

// Many threads at once: each gets its own committed outcome, balances never go below 0,
// and the balances reported to one member's booked messages are each a different step
// of their debits.
TEST_F(GroupCommitTest, ThreadsBookingAtOnceEachGetTheirOwnOutcome) {
  Open("batch_threads");
  constexpr int kMembers = 4, kThreadsPerMember = 3, kMessagesPerThread = 8;
  for (int m = 0; m < kMembers; ++m) {
    ASSERT_TRUE(SeedMember(settings_, "t" + std::to_string(m), "1000"));  // 10 of 24 messages
  }
  GroupCommit group_commit(catalogue_);
  std::vector<std::vector<BookingResult>> outcomes(kMembers * kThreadsPerMember);
  std::latch start(kMembers * kThreadsPerMember);
  std::vector<std::thread> threads;
  for (int t = 0; t < kMembers * kThreadsPerMember; ++t) {
    threads.emplace_back([&, t] {
      const std::string member = "t" + std::to_string(t % kMembers);
      start.arrive_and_wait();
      for (int i = 0; i < kMessagesPerThread; ++i) {
        const std::string key = member + ":" + std::to_string(t) + "-" + std::to_string(i);
        outcomes[t].push_back(
            group_commit.Book(Request(member, key, {Bet("G1", member, 100, "庄")})));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int m = 0; m < kMembers; ++m) {
    const std::string member = "t" + std::to_string(m);
    SCOPED_TRACE(member);
    std::multiset<int32_t> balances;
    int refused = 0;
    for (int t = m; t < kMembers * kThreadsPerMember; t += kMembers) {
      for (const BookingResult& result : outcomes[t]) {
        if (result.outcome == BookingOutcome::kBooked) balances.insert(result.new_balance);
        if (result.outcome == BookingOutcome::kNotEnoughBalance) ++refused;
      }
    }
    EXPECT_EQ(balances, (std::multiset<int32_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
    EXPECT_EQ(refused, kThreadsPerMember * kMessagesPerThread - 10);
    EXPECT_EQ(Yue(member), "0");
    EXPECT_EQ(Rows(member), "10");
  }
  EXPECT_TRUE(catalogue_.Audit().Holds());
}

// The one booking rule, read through both doors: the same requests booked one message at
// a time (BookBets) and as one batch (BookBatch), each on a fresh database with the same
// members and history, give the same outcomes, balances, bet rows, ledger and audit. The
// expected outcome of each case keeps both doors from agreeing on a wrong answer.
TEST(BookingRule, OneAtATimeAndAsOneBatchBookTheSame) {
  std::vector<BetRecord> many;  // more bets than the largest chunk of rows: 16 + 4 + 1
  for (int i = 0; i < 21; ++i) many.push_back(Bet("G1", "m", 10, i % 2 == 0 ? "庄" : "闲"));
  BookingRequest unsound = Request("a", "a:9", {Bet("G1", "a", 100, "庄")});
  unsound.total = 50;  // not the sum of its stakes
  BookingRequest two_games =
      Request("a", "a:8", {Bet("G1", "a", 10, "庄"), Bet("G2", "a", 10, "闲")});
  BookingRequest no_key = Request("a", "", {Bet("G1", "a", 10, "庄")});
  BookingRequest negative =
      Request("a", "a:7", {Bet("G1", "a", -10, "庄"), Bet("G1", "a", 20, "闲")});

  struct Case {
    const char* what;
    BookingRequest request;
    BookingOutcome outcome;
    int32_t balance;  // kBooked: the balance reported
  };
  const std::vector<Case> cases = {
      {"ok", Request("a", "a:1", {Bet("G1", "a", 100, "庄")}), BookingOutcome::kBooked, 900},
      {"more than the balance", Request("b", "b:1", {Bet("G1", "b", 200, "和")}),
       BookingOutcome::kNotEnoughBalance, 0},
      {"the refusal took nothing", Request("b", "b:2", {Bet("G1", "b", 150, "和")}),
       BookingOutcome::kBooked, 0},
      {"balance spent by the member's earlier message",
       Request("b", "b:3", {Bet("G1", "b", 1, "庄")}), BookingOutcome::kNotEnoughBalance, 0},
      {"no member row", Request("c", "c:1", {Bet("G1", "c", 100, "庄")}),
       BookingOutcome::kNotEnoughBalance, 0},
      {"delivery booked before", Request("d", "d:1", {Bet("G1", "d", 100, "闲")}),
       BookingOutcome::kDuplicate, 0},
      {"delivery earlier in the list", Request("a", "a:1", {Bet("G1", "a", 100, "庄")}),
       BookingOutcome::kDuplicate, 0},
      {"closed game", Request("d", "d:2", {Bet("G2", "d", 100, "闲")}), BookingOutcome::kGameClosed,
       0},
      {"unknown game", Request("d", "d:3", {Bet("G9", "d", 100, "闲")}),
       BookingOutcome::kGameClosed, 0},
      {"total is not the stakes", unsound, BookingOutcome::kFailed, 0},
      {"bets of two games", two_games, BookingOutcome::kFailed, 0},
      {"no delivery key", no_key, BookingOutcome::kFailed, 0},
      {"a stake below 0", negative, BookingOutcome::kFailed, 0},
      {"several sides in one message",
       Request("d", "d:4", {Bet("G1", "d", 50, "庄对"), Bet("G1", "d", 50, "闲对")}),
       BookingOutcome::kBooked, 800},
      {"21 bets in one message", Request("m", "m:1", many), BookingOutcome::kBooked, 290},
      {"cents: exactly covered", Request("e", "e:1", {Bet("G1", "e", 100, "和")}),
       BookingOutcome::kBooked, 0},
      {"cents: 0.50 left does not cover 1", Request("e", "e:2", {Bet("G1", "e", 1, "和")}),
       BookingOutcome::kNotEnoughBalance, 0},
      {"a zero stake", Request("a", "a:2", {Bet("G1", "a", 0, "闲")}), BookingOutcome::kBooked,
       900},
  };
  std::vector<BookingRequest> requests;
  for (const Case& c : cases) requests.push_back(c.request);

  struct Stored {
    std::vector<BookingResult> results;
    std::vector<std::vector<std::string>> members, bets, ledger;
    bool audit_holds = false;
  };
  auto book = [&](bool as_one_batch) {
    Stored stored;
    base::DatabaseSettings settings =
        FreshDatabase(as_one_batch ? "booking_rule_batch" : "booking_rule_single");
    base::OperatorLog log;
    Database db(log);
    Catalogue catalogue(db);
    EXPECT_EQ(db.ConnectPool(settings), 4);
    EXPECT_EQ(catalogue.OpenGame("G1"), OpenOutcome::kOpened);
    EXPECT_EQ(catalogue.OpenGame("G2"), OpenOutcome::kOpened);
    EXPECT_TRUE(catalogue.CloseGame("G2"));
    for (const auto& [member, yue] : std::vector<std::pair<const char*, const char*>>{
             {"a", "1000"}, {"b", "150"}, {"d", "1000"}, {"e", "100.50"}, {"m", "500"}}) {
      EXPECT_TRUE(SeedMember(settings, member, yue));
    }
    EXPECT_EQ(catalogue.BookBets("d", 100, {Bet("G1", "d", 100, "闲")}, "d:1").outcome,
              BookingOutcome::kBooked);
    if (as_one_batch) {
      stored.results = catalogue.BookBatch(requests);
    } else {
      for (const BookingRequest& r : requests) {
        stored.results.push_back(catalogue.BookBets(r.member_id, r.total, r.bets, r.delivery_key));
      }
    }
    stored.members = QueryRows(settings, "SELECT userid, yue, liushui FROM user ORDER BY userid");
    stored.bets = QueryRows(settings,
                            "SELECT userid, name, ju, fangwei, jine, peilv, zhuangtai, peifu "
                            "FROM play ORDER BY id");
    stored.ledger =
        QueryRows(settings, "SELECT userid, amount, kind, cause, ju, note FROM ledger ORDER BY id");
    stored.audit_holds = catalogue.Audit().Holds();
    return stored;
  };
  const Stored single = book(false);
  const Stored batch = book(true);

  ASSERT_EQ(single.results.size(), cases.size());
  ASSERT_EQ(batch.results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(single.results[i].outcome, cases[i].outcome);
    EXPECT_EQ(batch.results[i].outcome, cases[i].outcome);
    if (cases[i].outcome == BookingOutcome::kBooked) {
      EXPECT_EQ(single.results[i].new_balance, cases[i].balance);
      EXPECT_EQ(batch.results[i].new_balance, cases[i].balance);
    }
    if (cases[i].outcome == BookingOutcome::kFailed) {
      EXPECT_FALSE(single.results[i].reason.empty());
      EXPECT_EQ(single.results[i].reason, batch.results[i].reason);
    }
  }
  EXPECT_EQ(single.members, batch.members);
  EXPECT_EQ(single.bets, batch.bets);
  EXPECT_EQ(single.ledger, batch.ledger);
  EXPECT_EQ(single.bets.size(), 1u + 1 + 1 + 2 + 21 + 1 + 1);  // d:1 before, then the booked
  EXPECT_TRUE(single.audit_holds);
  EXPECT_TRUE(batch.audit_holds);
}

}  // namespace
}  // namespace tablebot::store
