// The statement catalogue and the money path against the run's throwaway MariaDB.
#include "store/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryRows;
using testing::QueryValue;
using testing::SeedMember;
using testing::SqlLiteral;

const std::string kHostileName = "O'Brien \\ \"q\" 🔥";

store::BetRecord Bet(const std::string& game, const std::string& member, int32_t stake,
                     const std::string& side, double odds, const std::string& name) {
  store::BetRecord bet;
  bet.game_number = game;
  bet.member_id = member;
  bet.stake = stake;
  bet.side = side;
  bet.odds = odds;
  bet.member_name = name;
  return bet;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void Open(const std::string& label, int pool_size = 4) {
    settings_ = FreshDatabase(label);
    settings_.pool_size = pool_size;
    ASSERT_EQ(db_.ConnectPool(settings_), pool_size);
  }
  // A bet row written straight into the table, for the reads and updates under test.
  void SeedBet(const std::string& game, const std::string& member, int32_t stake,
               const std::string& side, const std::string& name, const std::string& odds = "0.95") {
    ASSERT_TRUE(ExecSql(
        settings_, "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv) VALUES (" +
                       SqlLiteral(member) + ", " + SqlLiteral(name) + ", " + SqlLiteral(game) +
                       ", " + SqlLiteral(side) + ", " + std::to_string(stake) + ", now(), " + odds +
                       ")"));
  }
  std::string Yue(const std::string& member) {
    return QueryValue(settings_, "SELECT yue FROM user WHERE userid=" + SqlLiteral(member));
  }
  std::string Liushui(const std::string& member) {
    return QueryValue(settings_, "SELECT liushui FROM user WHERE userid=" + SqlLiteral(member));
  }
  std::string PlayCount() { return QueryValue(settings_, "SELECT count(*) FROM play"); }
  // Books into an open game, each call a new delivery.
  BookingResult Book(const std::string& member, int32_t total, const std::vector<BetRecord>& bets) {
    // A game some test closed stays closed (kAlreadyPlayed): the booking's answer says so.
    if (!bets.empty()) static_cast<void>(catalogue_.OpenGame(bets.front().game_number));
    return catalogue_.BookBets(member, total, bets, member + ":" + std::to_string(++delivery_));
  }
  PayOutcome Pay(int64_t bet_id, const std::string& member, const char* credit, int32_t payout) {
    return catalogue_.PayBet(bet_id, member, *core::Money::Parse(credit), payout, "G1");
  }
  std::atomic<int> delivery_{0};

  base::DatabaseSettings settings_;
  base::OperatorLog log_;
  Database db_{log_};
  Catalogue catalogue_{db_};
};

TEST_F(CatalogueTest, HostileTextsAreStoredAndReadBackByteForByte) {
  Open("hostile");
  const std::string game = "G'1\\";
  ASSERT_TRUE(SeedMember(settings_, "4242", "1000"));
  ASSERT_EQ(Book("4242", 500, {Bet(game, "4242", 500, "庄", 0.95, kHostileName)}).outcome,
            BookingOutcome::kBooked);

  // The stored bytes, checked without the pool's reading path.
  EXPECT_EQ(QueryValue(settings_, "SELECT hex(name) FROM play"),
            QueryValue(settings_, "SELECT hex(" + SqlLiteral(kHostileName) + ")"));
  EXPECT_EQ(QueryValue(settings_, "SELECT ju FROM play"), game);

  auto bets = catalogue_.ListBetsOnSide(game, "庄");
  ASSERT_TRUE(bets.has_value());
  ASSERT_EQ(bets->size(), 1u);
  const BetRow& row = bets->front();
  EXPECT_GT(row.id, 0);
  EXPECT_EQ(row.name, kHostileName);
  EXPECT_EQ(row.userid, "4242");
  EXPECT_EQ(row.ju, game);
  EXPECT_EQ(row.fangwei, "庄");
  EXPECT_EQ(row.jine, 500);
  EXPECT_EQ(row.peilv, "0.95");
  EXPECT_EQ(row.zhuangtai, "0");
  EXPECT_FALSE(row.peifu.has_value());

  // Filters by the hostile texts match them exactly.
  auto stakes = catalogue_.ReadGameStakes(game, "4242");
  ASSERT_TRUE(stakes.has_value());
  EXPECT_EQ(stakes->on_side, (std::map<std::string, int64_t>{{"庄", 500}}));
  EXPECT_EQ(stakes->member_total, 500);
  EXPECT_TRUE(catalogue_.ReadGameStakes("G'1", "4242")->on_side.empty());
  EXPECT_TRUE(catalogue_.MarkMemberBetsListed("G'1", "4242"));
  EXPECT_EQ(QueryValue(settings_, "SELECT zhuangtai FROM play"), "0") << "another game";
  EXPECT_TRUE(catalogue_.MarkMemberBetsListed(game, "4242"));
  EXPECT_EQ(QueryValue(settings_, "SELECT zhuangtai FROM play"), "1");

  // A value that would end the quoted text does nothing else.
  const std::string injection = "x'; DELETE FROM play; -- ";
  EXPECT_TRUE(catalogue_.RecordCards(injection, "", "", "", "", "", ""));
  EXPECT_EQ(PlayCount(), "1");
  EXPECT_EQ(catalogue_.LatestGameNumber(), injection);
}

TEST_F(CatalogueTest, ReadGameStakesGroupsOneGameBySideAndMember) {
  Open("stakes");
  ASSERT_TRUE(SeedMember(settings_, "1", "1234.50"));
  ASSERT_TRUE(SeedMember(settings_, "2", "-0.50"));
  ASSERT_TRUE(SeedMember(settings_, "3", "80"));
  SeedBet("G1", "1", 100, "庄", "Ann");
  SeedBet("G1", "1", 200, "庄", "Ann");
  SeedBet("G1", "1", 50, "和", "Ann", "8");
  SeedBet("G1", "2", 400, "庄", "Bob");
  SeedBet("G1", "2", 30, "闲对", "Bob", "11");
  SeedBet("G2", "1", 1000, "庄", "Ann");  // another game
  SeedBet("G2", "3", 70, "闲", "Cy");

  using Sides = std::map<std::string, int64_t>;
  const Sides g1 = {{"庄", 700}, {"和", 50}, {"闲对", 30}};
  struct Case {
    std::string game, member;
    Sides on_side, member_on_side;
    int64_t member_total;
    int32_t balance;
  };
  const std::vector<Case> cases = {
      {"G1", "1", g1, {{"庄", 300}, {"和", 50}}, 350, 1234},
      {"G1", "2", g1, {{"庄", 400}, {"闲对", 30}}, 430, 0},
      {"G1", "3", g1, {}, 0, 80},      // no bets in this game
      {"G1", "nobody", g1, {}, 0, 0},  // no member row: balance 0
      {"G2", "1", {{"庄", 1000}, {"闲", 70}}, {{"庄", 1000}}, 1000, 1234},
      {"G0", "1", {}, {}, 0, 1234},  // nobody bet yet
      {"G0", "nobody", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + " / " + c.member);
    auto stakes = catalogue_.ReadGameStakes(c.game, c.member);
    ASSERT_TRUE(stakes.has_value());
    EXPECT_EQ(stakes->on_side, c.on_side);
    EXPECT_EQ(stakes->member_on_side, c.member_on_side);
    EXPECT_EQ(stakes->member_total, c.member_total);
    EXPECT_EQ(stakes->balance, c.balance);
  }
}

TEST_F(CatalogueTest, SettlementReadsAndTheListedMark) {
  Open("sums");
  EXPECT_TRUE(catalogue_.ListGameBets("G1")->empty());  // nobody bet
  SeedBet("G1", "1", 100, "庄", "Ann");
  SeedBet("G1", "1", 200, "庄", "Ann");
  SeedBet("G1", "1", 50, "和", "Ann", "8");
  SeedBet("G1", "2", 400, "庄", "Bob");
  SeedBet("G2", "1", 1000, "庄", "Ann");  // another game

  auto on_side = catalogue_.ListBetsOnSide("G1", "庄");
  ASSERT_TRUE(on_side.has_value());
  EXPECT_EQ(on_side->size(), 3u);

  auto open_of = [&](const std::string& game) {
    std::vector<std::string> names;
    const auto bets = catalogue_.ListGameBets(game);  // held: the loop reads into it
    for (const BetRow& bet : *bets) {
      if (bet.zhuangtai == "0") names.push_back(bet.name);
    }
    return names;
  };
  EXPECT_EQ(open_of("G1"), (std::vector<std::string>{"Ann", "Ann", "Ann", "Bob"}));
  ASSERT_TRUE(catalogue_.MarkMemberBetsListed("G1", "1"));
  EXPECT_EQ(open_of("G1"), (std::vector<std::string>{"Bob"}));
  // The other game's row is untouched.
  EXPECT_EQ(open_of("G2"), (std::vector<std::string>{"Ann"}));
}

TEST_F(CatalogueTest, GameRecordOddsAndLatestGame) {
  Open("games");
  EXPECT_EQ(catalogue_.LatestGameNumber(), "");

  ASSERT_TRUE(catalogue_.RecordCards("G1", "♠A", "♥10", "", "♣2", "♦K", "♦3"));
  ASSERT_TRUE(catalogue_.RecordCards("G2", "", "", "", "", "", ""));
  EXPECT_EQ(catalogue_.LatestGameNumber(), "G2");
  ASSERT_EQ(
      catalogue_.RecordResult(
          "G1", {.codes = "1,4,6", .main_side = "庄", .banker_pair = "庄对", .lucky_six = "幸运6"}),
      RecordOutcome::kRecorded);
  EXPECT_EQ(QueryRows(settings_,
                      "SELECT z1,z2,z3,x1,x2,x3,fangwei1,fangwei2,fangwei3,fangwei4,fangwei5 "
                      "FROM game ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"♠A", "♥10", "", "♣2", "♦K", "♦3", "庄", "", "庄对", "幸运6", ""},
                {"", "", "", "", "", "", "", "", "", "", ""}}));

  SeedBet("G1", "1", 100, "l", "Ann", "12");
  SeedBet("G2", "1", 100, "l", "Ann", "12");
  SeedBet("G1", "1", 100, "庄", "Ann", "0.95");
  ASSERT_TRUE(catalogue_.SetGameOdds("G1", "l"));
  EXPECT_EQ(QueryRows(settings_, "SELECT ju, fangwei, peilv FROM play ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"G1", "l", "20"}, {"G2", "l", "12"}, {"G1", "庄", "0.95"}}));
  auto lucky = catalogue_.ListBetsOnSide("G1", "l");
  ASSERT_TRUE(lucky.has_value());
  ASSERT_EQ(lucky->size(), 1u);
  EXPECT_EQ(lucky->front().peilv, "20");
}

TEST_F(CatalogueTest, ReadsTheExampleConfigurationRow) {
  Open("config");
  auto empty = catalogue_.ReadTableConfig();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->present);
  EXPECT_EQ(empty->member_limit, 0);

  ASSERT_TRUE(testing::LoadSqlFile(settings_, "store/example_config.sql"));
  ASSERT_TRUE(testing::LoadSqlFile(settings_, "store/example_config.sql"));  // replaces
  auto row = catalogue_.ReadTableConfig();
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->present);
  EXPECT_EQ(row->kefu1, "@kefu_example");
  EXPECT_EQ(row->kefu2, "@kefu_example2");
  EXPECT_EQ(row->deposit_group, "https://t.me/+example_deposit");
  EXPECT_EQ(row->usdt, "TExampleUsdtAddress0000000000000000");
  EXPECT_EQ(row->huiwang_account, "6222000000000000000");
  EXPECT_EQ(row->huiwang_holder, "示例户名");
  EXPECT_EQ(row->member_limit, 100000);
  EXPECT_EQ(row->side_limit, 50000);
  EXPECT_EQ(row->feed_url, "ws://127.0.0.1:9400");
  EXPECT_EQ(row->feed_token, "demo-token");
  EXPECT_NE(row->reply_keyboard.find("zzzzzz庄100"), std::string::npos);
  EXPECT_EQ(row->inline_keyboard.rfind("%7B%22inline_keyboard%22", 0), 0u);
}

// --- the money path

TEST_F(CatalogueTest, BookBetsDebitsStoresAndReportsTheNewBalance) {
  Open("book");
  ASSERT_TRUE(SeedMember(settings_, "1", "10000.50", "7"));
  std::vector<store::BetRecord> bets = {Bet("G1", "1", 500, "庄", 0.95, kHostileName),
                                        Bet("G1", "1", 100, "和", 8, kHostileName)};
  BookingResult booked = Book("1", 600, bets);
  EXPECT_EQ(booked.outcome, BookingOutcome::kBooked);
  EXPECT_EQ(booked.new_balance, 9400);
  EXPECT_EQ(Yue("1"), "9400.50");
  EXPECT_EQ(Liushui("1"), "607.00");
  EXPECT_EQ(QueryRows(settings_,
                      "SELECT userid, name, ju, fangwei, jine, peilv, zhuangtai, "
                      "peifu, time IS NOT NULL FROM play ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"1", kHostileName, "G1", "庄", "500", "0.95", "0", "NULL", "1"},
                {"1", kHostileName, "G1", "和", "100", "8", "0", "NULL", "1"}}));
}

TEST_F(CatalogueTest, BookBetsRefusesWithoutChangingAnything) {
  Open("book_refused");
  ASSERT_TRUE(SeedMember(settings_, "1", "599.99", "0"));
  const std::vector<store::BetRecord> bets = {Bet("G1", "1", 500, "庄", 0.95, "Ann"),
                                              Bet("G1", "1", 100, "和", 8, "Ann")};
  EXPECT_EQ(Book("1", 600, bets).outcome, BookingOutcome::kNotEnoughBalance);
  // A member without a row has no balance.
  EXPECT_EQ(Book("nobody", 600, bets).outcome, BookingOutcome::kNotEnoughBalance);
  // A total that is not the sum of the stakes is refused before anything runs.
  const BookingResult unsound = Book("1", 500, bets);
  EXPECT_EQ(unsound.outcome, BookingOutcome::kFailed);
  EXPECT_EQ(unsound.reason.rfind("bets not booked: total 500, stakes 600", 0), 0u)
      << unsound.reason;
  // A bet the table rejects (side longer than the column, strict mode) undoes the debit,
  // the turnover and the rows already inserted.
  ASSERT_TRUE(SeedMember(settings_, "2", "5000", "0"));
  const std::vector<store::BetRecord> broken = {
      Bet("G1", "2", 100, "庄", 0.95, "Bob"), Bet("G1", "2", 100, "庄庄庄庄庄庄庄庄庄", 1, "Bob")};
  const BookingResult rolled_back = Book("2", 200, broken);
  EXPECT_EQ(rolled_back.outcome, BookingOutcome::kFailed);
  EXPECT_EQ(rolled_back.reason.rfind("booking rolled back: database statement failed: (1406)", 0),
            0u)
      << rolled_back.reason;

  EXPECT_EQ(Yue("1"), "599.99");
  EXPECT_EQ(Liushui("1"), "0.00");
  EXPECT_EQ(Yue("2"), "5000.00");
  EXPECT_EQ(Liushui("2"), "0.00");
  EXPECT_EQ(PlayCount(), "0");
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM user"), "2");

  // The pool's connection is usable again after the rollback.
  EXPECT_EQ(Book("2", 200, {Bet("G1", "2", 200, "闲", 1, "Bob")}).outcome, BookingOutcome::kBooked);
  EXPECT_EQ(Yue("2"), "4800.00");
}

TEST_F(CatalogueTest, ConcurrentBookingsNeverOverdraw) {
  Open("book_race", 20);
  ASSERT_TRUE(SeedMember(settings_, "1", "500", "0"));
  std::atomic<int> booked{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      auto result = Book("1", 100, {Bet("G1", "1", 100, "庄", 0.95, "T" + std::to_string(i))});
      if (result.outcome == BookingOutcome::kBooked) {
        ++booked;
        EXPECT_GE(result.new_balance, 0);
      } else if (result.outcome == BookingOutcome::kNotEnoughBalance) {
        ++refused;
      } else {
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(booked.load(), 5);
  EXPECT_EQ(refused.load(), 15);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Yue("1"), "0.00");
  EXPECT_EQ(Liushui("1"), "500.00");
  EXPECT_EQ(PlayCount(), "5");
  EXPECT_EQ(QueryValue(settings_, "SELECT sum(jine) FROM play"), "500");
}

TEST_F(CatalogueTest, PayBetPaysEachBetOnce) {
  Open("pay", 8);
  ASSERT_TRUE(SeedMember(settings_, "1", "0"));
  SeedBet("G1", "1", 150, "庄", "Ann");
  SeedBet("G1", "1", 100, "庄", "Ann");
  auto bets = catalogue_.ListBetsOnSide("G1", "庄");
  ASSERT_TRUE(bets.has_value());
  ASSERT_EQ(bets->size(), 2u);

  EXPECT_EQ(Pay((*bets)[0].id, "1", "292.50", 142), PayOutcome::kPaid);
  EXPECT_EQ(Pay((*bets)[0].id, "1", "292.50", 142), PayOutcome::kAlreadyPaid);
  EXPECT_EQ(Yue("1"), "292.50");

  // Two threads racing to pay the other bet: one pays, one finds it paid.
  std::atomic<int> paid{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto outcome = Pay((*bets)[1].id, "1", "195", 95);
      if (outcome == PayOutcome::kPaid) ++paid;
      if (outcome == PayOutcome::kAlreadyPaid) ++already;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(paid.load(), 1);
  EXPECT_EQ(already.load(), 3);
  EXPECT_EQ(Yue("1"), "487.50");

  bets = catalogue_.ListBetsOnSide("G1", "庄");
  ASSERT_TRUE(bets.has_value());
  EXPECT_EQ((*bets)[0].peifu, 142);
  EXPECT_EQ((*bets)[1].peifu, 95);

  // Credits are exact decimals: a large balance loses no cent.
  SeedBet("G1", "1", 1, "闲", "Ann");
  SeedBet("G1", "1", 1, "闲", "Ann");
  auto small = catalogue_.ListBetsOnSide("G1", "闲");
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->size(), 2u);
  ASSERT_TRUE(SeedMember(settings_, "1", "12345678901234.56"));
  EXPECT_EQ(Pay((*small)[0].id, "1", "0", 0), PayOutcome::kPaid);
  EXPECT_EQ(Pay((*small)[1].id, "1", "0.01", 0), PayOutcome::kPaid);
  EXPECT_EQ(Yue("1"), "12345678901234.57");

  // A winner without a user row: the payout is recorded, no balance appears.
  SeedBet("G1", "ghost", 100, "和", "Ghost", "8");
  auto ties = catalogue_.ListBetsOnSide("G1", "和");
  ASSERT_TRUE(ties.has_value());
  ASSERT_EQ(ties->size(), 1u);
  EXPECT_EQ(Pay(ties->front().id, "ghost", "900", 800), PayOutcome::kPaid);
  EXPECT_EQ(QueryValue(settings_, "SELECT peifu FROM play WHERE userid='ghost'"), "800");
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM user"), "1");
}

// A game's payouts in several transactions: every bet paid once with its own payout and
// ledger row, each member credited the sum of their bets, a bet paid before or listed
// twice left alone, a member without an account only marked.
TEST_F(CatalogueTest, PayBetsPaysAWholeGameInChunksEachBetOnce) {
  Open("pay_many");
  constexpr int kMembers = 7, kBets = 1100;  // more than two transactions' worth
  for (int m = 0; m < kMembers; ++m)
    ASSERT_TRUE(SeedMember(settings_, "p" + std::to_string(m), "0"));
  std::string values;
  for (int i = 0; i < kBets; ++i) {
    const std::string member = i % 50 == 0 ? "ghost" : "p" + std::to_string(i % kMembers);
    values += std::string(i == 0 ? "" : ",") + "('" + member + "', 'n', 'G1', '庄', " +
              std::to_string(100 + i) + ", now(), 0.95)";
  }
  ASSERT_TRUE(
      ExecSql(settings_,
              "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv) VALUES " + values));
  auto bets = catalogue_.ListGameBets("G1");
  ASSERT_TRUE(bets && bets->size() == kBets);
  ASSERT_EQ(Pay((*bets)[3].id, (*bets)[3].userid.c_str(), "10", 1), PayOutcome::kPaid);

  std::vector<PayoutOrder> orders;
  std::map<std::string, int64_t> expected;  // hundredths per member
  for (const BetRow& bet : *bets) {
    const int32_t winnings = bet.jine * 95 / 100;
    orders.push_back({bet.id, bet.userid, core::Money::FromUnits(bet.jine + winnings), winnings});
    if (&bet != &(*bets)[3]) expected[bet.userid] += int64_t{bet.jine + winnings} * 100;
  }
  expected[(*bets)[3].userid] += 1000;
  orders.push_back(orders[10]);  // listed twice: paid once
  const PayBatch batch = catalogue_.PayBets(orders, "G1");
  ASSERT_EQ(batch.outcomes.size(), orders.size());
  EXPECT_EQ(batch.reason, "");
  for (size_t i = 0; i < orders.size(); ++i) {
    const PayOutcome want =
        i == 3 || i == orders.size() - 1 ? PayOutcome::kAlreadyPaid : PayOutcome::kPaid;
    EXPECT_EQ(batch.outcomes[i], want) << i;
  }
  for (int m = 0; m < kMembers; ++m) {
    const std::string member = "p" + std::to_string(m);
    EXPECT_EQ(Yue(member), core::Money::FromHundredths(expected[member]).ToDecimal()) << member;
  }
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM play WHERE peifu IS NULL"), "0");
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM play WHERE peifu=jine*95 DIV 100"),
            std::to_string(kBets - 1));
  // One ledger row per bet of a member with an account; none for the ghost's bets.
  EXPECT_EQ(QueryValue(settings_, "SELECT count(DISTINCT cause) FROM ledger WHERE kind='payout'"),
            std::to_string(kBets - (kBets + 49) / 50));
  EXPECT_EQ(QueryValue(settings_, "SELECT count(*) FROM user"), std::to_string(kMembers));
  // Everything paid already: nothing written again.
  const PayBatch again = catalogue_.PayBets(orders, "G1");
  for (PayOutcome outcome : again.outcomes) EXPECT_EQ(outcome, PayOutcome::kAlreadyPaid);
}

TEST_F(CatalogueTest, StatementsFailAsValuesWhenThePoolIsGone) {
  Open("closed");
  ASSERT_TRUE(SeedMember(settings_, "1", "500"));
  db_.ClosePool();
  // A failed read is not a read of "no stakes, no balance".
  EXPECT_FALSE(catalogue_.ReadGameStakes("G1", "1").has_value());
  EXPECT_FALSE(catalogue_.ReadTableConfig().has_value());
  EXPECT_FALSE(catalogue_.ListBetsOnSide("G1", "庄").has_value());
  EXPECT_FALSE(catalogue_.ListGameBets("G1").has_value());
  EXPECT_FALSE(catalogue_.RecordCards("G1", "", "", "", "", "", ""));
  EXPECT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kFailed);
  EXPECT_EQ(catalogue_.RecordResult("G1", {.codes = "1"}), RecordOutcome::kFailed);
  EXPECT_FALSE(catalogue_.ReadGame("G1").has_value());
  EXPECT_FALSE(catalogue_.Audit().ran);
  EXPECT_EQ(catalogue_.LatestGameNumber(), "");
  EXPECT_EQ(catalogue_.BookBets("1", 100, {Bet("G1", "1", 100, "庄", 0.95, "Ann")}, "1:1").outcome,
            BookingOutcome::kFailed);
  EXPECT_EQ(Pay(1, "1", "195", 95), PayOutcome::kFailed);
  EXPECT_EQ(Yue("1"), "500.00");
}

// The game's life as the booking sees it: bets only while open, each delivery once, and
// every change of a balance in the ledger, which the audit reconciles.
TEST_F(CatalogueTest, BookingFollowsTheGameStateAndEachDeliveryBooksOnce) {
  Open("states");
  ASSERT_TRUE(SeedMember(settings_, "1", "1000"));
  const std::vector<BetRecord> bet = {Bet("G1", "1", 100, "庄", 0.95, "Ann")};
  auto book = [&](const std::string& key) {
    return catalogue_.BookBets("1", 100, bet, key).outcome;
  };

  EXPECT_EQ(book("1:10"), BookingOutcome::kGameClosed) << "a game never opened";
  ASSERT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened);
  EXPECT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kOpened) << "opening again changes nothing";
  EXPECT_EQ(book("1:10"), BookingOutcome::kBooked);
  EXPECT_EQ(book("1:10"), BookingOutcome::kDuplicate) << "the same delivery again";
  EXPECT_EQ(book("1:11"), BookingOutcome::kBooked);
  ASSERT_TRUE(catalogue_.CloseGame("G1"));
  EXPECT_EQ(book("1:12"), BookingOutcome::kGameClosed);
  EXPECT_EQ(catalogue_.OpenGame("G1"), OpenOutcome::kAlreadyPlayed);
  EXPECT_EQ(Yue("1"), "800.00");
  EXPECT_EQ(PlayCount(), "2");

  // The result: recorded once, over an open or closed game only.
  EXPECT_EQ(catalogue_.RecordResult("G1", {.codes = "1", .main_side = "庄"}),
            RecordOutcome::kRecorded);
  EXPECT_EQ(catalogue_.RecordResult("G1", {.codes = "2", .main_side = "闲"}),
            RecordOutcome::kAlreadyRecorded);
  EXPECT_EQ(catalogue_.RecordResult("G9", {.codes = "1"}), RecordOutcome::kUnknownGame);
  EXPECT_EQ(catalogue_.GamesAwaitingSettlement(), std::vector<std::string>{"G1"});
  const auto stored = catalogue_.ReadGame("G1");
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->state, kGameResult);
  EXPECT_EQ(stored->codes, "1");

  auto bets = catalogue_.ListBetsOnSide("G1", "庄");
  ASSERT_EQ(bets->size(), 2u);
  for (const BetRow& row : *bets) {
    EXPECT_EQ(catalogue_.PayBet(row.id, "1", core::Money::FromUnits(195), 95, "G1"),
              PayOutcome::kPaid);
  }
  ASSERT_TRUE(catalogue_.MarkSettled("G1"));
  EXPECT_TRUE(catalogue_.GamesAwaitingSettlement()->empty());
  EXPECT_EQ(Yue("1"), "1190.00");

  EXPECT_EQ(QueryRows(settings_, "SELECT kind, amount, cause, ju FROM ledger ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"opening", "1000.00", "opening:1", ""},
                {"stake", "-100.00", "stake:1:10", "G1"},
                {"stake", "-100.00", "stake:1:11", "G1"},
                {"payout", "195.00", "payout:" + std::to_string((*bets)[0].id), "G1"},
                {"payout", "195.00", "payout:" + std::to_string((*bets)[1].id), "G1"}}));
  const AuditReport audit = catalogue_.Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
  EXPECT_EQ(audit.members, 1);
  EXPECT_EQ(audit.bets, 2);
}

// Each kind of disagreement is named by the audit.
TEST_F(CatalogueTest, AuditNamesEveryDisagreement) {
  struct Case {
    const char* name;
    const char* sql;  // what goes wrong, behind the program's back
    const char* problem;
  };
  const Case cases[] = {
      {"a balance changed by hand", "UPDATE user SET yue = yue + 5 WHERE userid = '1'",
       "member 1: balance 905.00, ledger 900.00"},
      {"a bet without its stake",
       "INSERT INTO play (userid, ju, fangwei, jine, time, peilv) VALUES "
       "('1','G1','和',50,now(),8)",
       "game G1: bets staked 150 and paid 0, ledger staked 100.00 and paid 0.00"},
      {"a bet of no known game",
       "INSERT INTO ledger (userid, amount, kind, cause, ju, time) VALUES "
       "('1', -50, 'stake', 'x', 'G7', now()); UPDATE user SET yue = yue - 50 WHERE userid = '1'; "
       "INSERT INTO play (userid, ju, fangwei, jine, time, peilv) VALUES "
       "('1','G7','和',50,now(),8)",
       "1 bets of unknown game G7"},
      {"a payout recorded without its credit", "UPDATE play SET peifu = 95",
       "game G1: bets staked 100 and paid 195, ledger staked 100.00 and paid 0.00"},
      {"money for a member without an account",
       "INSERT INTO ledger (userid, amount, kind, cause, time) VALUES ('ghost', 10, 'credit', "
       "'c', now())",
       "member ghost: no account, ledger 10.00"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::DatabaseSettings settings = FreshDatabase("audit" + std::to_string(n++));
    Database db(log_);
    ASSERT_GT(db.ConnectPool(settings), 0);
    Catalogue catalogue(db);
    ASSERT_TRUE(SeedMember(settings, "1", "1000"));
    ASSERT_EQ(catalogue.OpenGame("G1"), OpenOutcome::kOpened);
    ASSERT_EQ(catalogue.BookBets("1", 100, {Bet("G1", "1", 100, "庄", 0.95, "Ann")}, "1:1").outcome,
              BookingOutcome::kBooked);
    ASSERT_TRUE(catalogue.Audit().Holds());
    ASSERT_TRUE(ExecSql(settings, c.sql));
    const AuditReport audit = catalogue.Audit();
    EXPECT_FALSE(audit.Holds());
    EXPECT_EQ(audit.problems, std::vector<std::string>{c.problem});
  }
}

}  // namespace
}  // namespace tablebot::store
