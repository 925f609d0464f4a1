#include "settlement/settlement.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <filesystem>
#include <memory>

#include "settlement/member_table.h"
#include "settlement/result_picture.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/outbound_settings.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::settlement {
namespace {

using testing::BotApiStandin;
using testing::QueryValue;
using testing::SqlLiteral;

class SettlementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_settings_ = testing::FreshDatabase("settle");
    ASSERT_GT(database_.ConnectPool(db_settings_), 0);

    BotApiStandin::Options options;
    options.tls = false;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    settings_.telegram.token = standin_->Token();
    settings_.telegram.group_chat_id = "-1001234567890";
    settings_.telegram.api_base_url = standin_->BaseUrl();
    settings_.behaviour.picture_dir = testing::MakeTempDir("settle-pictures");
    settings_.behaviour.title_image = testing::SourceDir() + "/images/title.png";
    settings_.behaviour.send_attempts = 3;
    settings_.behaviour.retry_pause_ms = 1;
    transport_ = std::make_unique<telegram::CurlTransport>(settings_.telegram);
    bot_ = std::make_unique<telegram::BotApi>(settings_.telegram, *transport_);
    outbound_ =
        std::make_unique<telegram::OutboundQueue>(*bot_, testing::UnlimitedOutbound(), 1, log_);
    outbound_->Start();
    settlement_ = std::make_unique<Settlement>(catalogue_, settings_, log_, *outbound_);
  }
  void TearDown() override {
    if (outbound_) outbound_->Shutdown();
  }
  // Waits until what was queued reached the stand-in.
  void Sent() { ASSERT_TRUE(outbound_->WaitIdle(std::chrono::seconds(20))); }
  void ClearSent() {
    Sent();
    standin_->Clear();
  }

  // One bet row as booking writes it.
  void Bet(const std::string& game, const std::string& userid, const std::string& name,
           const std::string& side, int stake, const std::string& odds) {
    ASSERT_TRUE(testing::ExecSql(
        db_settings_,
        "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) values (" +
            SqlLiteral(userid) + "," + SqlLiteral(name) + "," + SqlLiteral(game) + "," +
            SqlLiteral(side) + "," + std::to_string(stake) + ",now()," + odds + ",'0')"));
  }
  std::string Balance(const std::string& userid) {
    return QueryValue(db_settings_, "select yue from user where userid=" + SqlLiteral(userid));
  }
  std::string Payouts(const std::string& userid) {
    return QueryValue(db_settings_,
                      "select group_concat(ifnull(peifu,'NULL') order by id) "
                      "from play where userid=" +
                          SqlLiteral(userid));
  }

  base::DatabaseSettings db_settings_;
  base::OperatorLog log_;
  std::string game_;  // the game being settled
  base::Settings settings_;
  store::Database database_{log_};
  store::Catalogue catalogue_{database_};
  std::unique_ptr<BotApiStandin> standin_;
  std::unique_ptr<telegram::CurlTransport> transport_;
  std::unique_ptr<telegram::BotApi> bot_;
  std::unique_ptr<telegram::OutboundQueue> outbound_;
  std::unique_ptr<Settlement> settlement_;
};

TEST_F(SettlementTest, EachWinningBetIsCreditedStakePlusTruncatedWinnings) {
  struct Case {
    const char* result_side;
    const char* booked_side;
    int stake;
    const char* odds;
    bool raise;
    const char* credited;  // balance after, from 1000
    const char* payout;
  };
  const Case cases[] = {
      {"庄", "庄", 100, "0.95", false, "1195.00", "95"},
      {"庄", "庄", 150, "0.95", false, "1292.00", "142"},
      {"闲", "闲", 100, "1", false, "1200.00", "100"},
      {"和", "和", 100, "8", false, "1900.00", "800"},
      {"庄对", "庄对", 100, "11", false, "2200.00", "1100"},
      {"闲对", "闲对", 100, "11", false, "2200.00", "1100"},
      {"幸运6", "l", 100, "12", false, "2300.00", "1200"},
      {"幸运6", "l", 100, "12", true, "3100.00", "2000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string game = "G" + std::to_string(++n);
    const std::string member = "u" + std::to_string(n);
    game_ = game;
    ASSERT_TRUE(testing::SeedMember(db_settings_, member, "1000"));
    Bet(game, member, "m", c.booked_side, c.stake, c.odds);
    if (c.raise) {
      ASSERT_TRUE(settlement_->RaiseLuckySixOdds(game_));
    }
    const SettleCounts counts = settlement_->SettleSide(game_, c.result_side);
    EXPECT_TRUE(counts.listed);
    EXPECT_EQ(counts.paid, 1) << c.result_side << " " << c.stake;
    EXPECT_EQ(Balance(member), c.credited) << c.result_side << " " << c.stake;
    EXPECT_EQ(Payouts(member), c.payout) << c.result_side << " " << c.stake;
  }
}

TEST_F(SettlementTest, ATiePaysTiesOnlyAndLeavesBankerAndPlayerLost) {
  game_ = "T1";
  for (const char* member : {"banker", "player", "tie"}) {
    ASSERT_TRUE(testing::SeedMember(db_settings_, member, "0"));
  }
  Bet("T1", "banker", "b", "庄", 100, "0.95");
  Bet("T1", "player", "p", "闲", 100, "1");
  Bet("T1", "tie", "t", "和", 100, "8");
  Bet("T0", "tie", "t", "和", 100, "8");  // another game's tie bet stays untouched

  settlement_->SettleSide(game_, "和");
  EXPECT_EQ(Balance("tie"), "900.00");
  EXPECT_EQ(Payouts("tie"), "800,NULL");
  EXPECT_EQ(Balance("banker"), "0.00");
  EXPECT_EQ(Payouts("banker"), "NULL");
  EXPECT_EQ(Balance("player"), "0.00");
}

TEST_F(SettlementTest, TwoBetsOfOneMemberAreTwoCreditsAndSettlingAgainPaysNothing) {
  game_ = "E1";
  ASSERT_TRUE(testing::SeedMember(db_settings_, "u1", "0"));
  Bet("E1", "u1", "张三", "庄", 100, "0.95");
  Bet("E1", "u1", "张三", "庄", 200, "0.95");

  SettleCounts first = settlement_->SettleSide(game_, "庄");
  EXPECT_EQ(first.paid, 2);
  EXPECT_EQ(Balance("u1"), "585.00");  // 195 + 390
  EXPECT_EQ(Payouts("u1"), "95,190");  // each row its own winnings

  SettleCounts again = settlement_->SettleSide(game_, "庄");
  EXPECT_EQ(again.paid, 0);
  EXPECT_EQ(again.already_paid, 2);
  EXPECT_EQ(Balance("u1"), "585.00");
}

// The state a crash leaves mid-settlement (result recorded, some winners paid) is
// completed by the next start, each bet once, and the ledger explains every balance.
TEST_F(SettlementTest, AnInterruptedSettlementIsCompletedOnceAtTheNextStart) {
  game_ = "K1";
  ASSERT_EQ(catalogue_.OpenGame(game_), store::OpenOutcome::kOpened);
  for (int m = 0; m < 6; ++m) {
    const std::string member = "k" + std::to_string(m);
    ASSERT_TRUE(testing::SeedMember(db_settings_, member, "1000"));
    const std::string side = m % 2 == 0 ? "庄" : "闲";
    const double odds = m % 2 == 0 ? 0.95 : 1;
    ASSERT_EQ(catalogue_
                  .BookBets(member, 100, {{game_, member, 100, side, odds, "k"}},
                            member + ":" + std::to_string(m))
                  .outcome,
              store::BookingOutcome::kBooked);
  }
  ASSERT_EQ(catalogue_.RecordResult(game_, {.codes = "1", .main_side = "庄"}),
            store::RecordOutcome::kRecorded);
  // The first winner was paid before the process died.
  const auto banker = catalogue_.ListBetsOnSide(game_, "庄");
  ASSERT_EQ(banker->size(), 3u);
  ASSERT_EQ(catalogue_.PayBet(banker->front().id, "k0", core::Money::FromUnits(195), 95, game_),
            store::PayOutcome::kPaid);

  // A new process: its settlement finds the game and completes it.
  Settlement restarted(catalogue_, settings_, log_, *outbound_);
  restarted.ResumeSettlements();
  restarted.ResumeSettlements();
  for (int m = 0; m < 6; ++m) {
    EXPECT_EQ(Balance("k" + std::to_string(m)), m % 2 == 0 ? "1095.00" : "900.00") << m;
  }
  EXPECT_EQ(QueryValue(db_settings_, "select state from game where ju='K1'"), "settled");
  EXPECT_TRUE(log_.Contains("settlement: game K1 resumed: 2 bets paid, 390 credited; settled"));
  const store::AuditReport audit = catalogue_.Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

TEST_F(SettlementTest, AWinnerWithoutAUserRowStillHasThePayoutRecorded) {
  game_ = "W1";
  Bet("W1", "ghost", "无名", "闲", 100, "1");
  EXPECT_EQ(settlement_->SettleSide(game_, "闲").paid, 1);
  EXPECT_EQ(Payouts("ghost"), "100");
  EXPECT_EQ(QueryValue(db_settings_, "select count(*) from user"), "0");
}

// A cancelled game's refunds: every stake not yet paid back is refunded once, one refunded
// before is left alone, and a second pass refunds nothing.
TEST_F(SettlementTest, ACancelledGameRefundsEachStakeNotYetPaidBackOnce) {
  game_ = "C1";
  ASSERT_TRUE(testing::SeedMember(db_settings_, "r1", "0"));
  ASSERT_TRUE(testing::SeedMember(db_settings_, "r2", "0"));
  Bet(game_, "r1", "m", "庄", 100, "0.95");
  Bet(game_, "r1", "m", "闲", 30, "1");
  Bet(game_, "r2", "m", "和", 50, "8");
  const auto bets = catalogue_.ListGameBets(game_);
  ASSERT_TRUE(bets && bets->size() == 3u);
  ASSERT_EQ(catalogue_.RefundBet((*bets)[1].id, "r1", 30, game_), store::PayOutcome::kPaid);

  const SettlementSummary summary = settlement_->RefundCancelled(game_);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(summary.paid, 2);
  EXPECT_EQ(summary.credited, 150);
  EXPECT_EQ(Balance("r1"), "130.00");
  EXPECT_EQ(Balance("r2"), "50.00");
  EXPECT_EQ(Payouts("r1"), "0,0");

  const SettlementSummary again = settlement_->RefundCancelled(game_);
  EXPECT_TRUE(again.complete);
  EXPECT_EQ(again.paid, 0);
  EXPECT_EQ(Balance("r1"), "130.00");
}

TEST_F(SettlementTest, UnknownSideAndUnreachableDatabasePayNothing) {
  game_ = "F1";
  ASSERT_TRUE(testing::SeedMember(db_settings_, "u1", "0"));
  Bet("F1", "u1", "m", "l", 100, "12");
  EXPECT_FALSE(settlement_->SettleSide(game_, "幸运七").listed);
  EXPECT_TRUE(log_.Contains("unknown result side"));

  database_.ClosePool();
  EXPECT_FALSE(settlement_->SettleSide(game_, "幸运6").listed);
  EXPECT_FALSE(settlement_->RaiseLuckySixOdds(game_));  // bounded: 3 attempts, then a log line
  EXPECT_TRUE(log_.Contains("lucky-6 odds could not be raised to 20 after 3 attempts"));
  // Every pass that stops at a failed read says why, on its own line or its summary's.
  const SettlementSummary settled = settlement_->SettleRecorded(game_);
  EXPECT_FALSE(settled.complete);
  EXPECT_NE(settled.why.find("its record could not be read"), std::string::npos) << settled.why;
  const SettlementSummary refunded = settlement_->RefundCancelled(game_);
  EXPECT_FALSE(refunded.complete);
  EXPECT_NE(refunded.why.find("its bets could not be listed"), std::string::npos);
  EXPECT_TRUE(settlement_->PostResultTable(game_).empty());
  EXPECT_TRUE(log_.Contains("member table of game F1: its bets could not be read ("));
  settlement_->ResumeSettlements();
  EXPECT_TRUE(log_.Contains("settlement: cancelled games could not be listed ("));
  EXPECT_TRUE(log_.Contains("settlement: games awaiting payment could not be listed ("));
  EXPECT_EQ(Balance("u1"), "0.00");
  EXPECT_EQ(QueryValue(db_settings_, "select peilv from play"), "12");
}

// One row per member id; a name is a value in its own cell, so nothing in it (a blank, a
// line break, digits, a placeholder) can move a number or add a row.
TEST_F(SettlementTest, MemberTableHasOneRowPerMemberAndNamesStayInTheirCell) {
  game_ = "S1";
  Bet("S1", "u1", "张三", "庄", 100, "0.95");
  Bet("S1", "u1", "张三", "l", 30, "12");
  Bet("S1", "u2", "A{和}B", "和", 30, "8");
  Bet("S1", "u3", "O'Brien \\ x", "闲对", 5, "11");
  Bet("S1", "u4", "张三", "庄", 200, "0.95");  // same name, another member
  Bet("S1", "u5", "9 9 9\n9 9", "闲", 100, "1");
  Bet("S1", "u6", "ABCDEFGHIJKLMNOP", "和", 100, "8");
  Bet("S1", "u7", "一二三四五六", "庄对", 100, "11");
  Bet("S2", "u1", "张三", "庄", 999, "0.95");  // another game

  const std::vector<TableRow> rows = settlement_->PostResultTable(game_);
  const std::vector<TableRow> expected = {
      {"S1", "庄", "闲", "和", "庄对", "闲对", "幸运6", "合计"},
      {"张三", "100", "0", "0", "0", "0", "30", "130"},
      {"A{和}B", "0", "0", "30", "0", "0", "0", "30"},
      {"O'Brien \\…", "0", "0", "0", "0", "5", "0", "5"},
      {"张三", "200", "0", "0", "0", "0", "0", "200"},
      {"9 9 9 9 9", "0", "100", "0", "0", "0", "0", "100"},
      {"ABCDEFGHI…", "0", "0", "100", "0", "0", "0", "100"},
      {"一二三四…", "0", "0", "0", "100", "0", "0", "100"},
      {"总计人数7人", "300", "100", "130", "100", "5", "30", "665"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(FitName("一二三四五"), "一二三四五") << "exactly ten units fit";
  EXPECT_EQ(FitName(""), "");
}

TEST_F(SettlementTest, TableOfTwoMembersIsPostedAsAPictureOnce) {
  game_ = "G200";
  Bet("G200", "u1", "张三", "庄", 60, "0.95");
  Bet("G200", "u2", "李四", "庄", 200, "0.95");
  Bet("G200", "u1", "张三", "庄", 40, "0.95");  // a second message of the first member
  Bet("G200", "u2", "李四", "闲", 50, "1");

  const std::string text = TableText(settlement_->PostResultTable(game_));
  Sent();
  EXPECT_EQ(text,
            "G200 庄 闲 和 庄对 闲对 幸运6 合计\r\n"
            "张三 100 0 0 0 0 0 100\r\n"
            "李四 200 50 0 0 0 0 250\r\n"
            "总计人数2人 300 50 0 0 0 0 350");

  const auto uploads = standin_->RequestsFor("sendPhoto");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Param("chat_id"), "-1001234567890");
  EXPECT_FALSE(uploads[0].HasParam("caption"));
  const testing::FormPart* photo = uploads[0].Part("photo");
  ASSERT_NE(photo, nullptr);
  const QImage image = QImage::fromData(
      QByteArray(photo->data.data(), static_cast<qsizetype>(photo->data.size())), "PNG");
  EXPECT_EQ(image.size(), QSize(800, 200 + 32 * 4 + 9));
  EXPECT_FALSE(std::filesystem::exists(settings_.behaviour.picture_dir + "/G200.png"));
  EXPECT_EQ(QueryValue(db_settings_, "select group_concat(distinct zhuangtai) from play"), "1");

  // Everything listed is marked: the same Result handled again posts nothing.
  EXPECT_TRUE(settlement_->PostResultTable(game_).empty());
  EXPECT_EQ(standin_->RequestsFor("sendPhoto").size(), 1u);
}

// After the payouts the table tells each member how the game went, and the caption names
// the result with the cards and points of both hands.
TEST_F(SettlementTest, TableAfterTheResultShowsEachMembersResultAndTheCaptionNamesIt) {
  game_ = "W1";
  ASSERT_TRUE(
      testing::ExecSql(db_settings_, "insert into game (ju, state) values ('W1', 'closed')"));
  ASSERT_TRUE(catalogue_.RecordCards("W1", "H3", "D4", "", "S10", "CA", "H8").ok());
  for (const char* member : {"u1", "u2", "u3"}) {
    ASSERT_TRUE(testing::SeedMember(db_settings_, member, "1000"));
  }
  Bet("W1", "u1", "张三", "闲", 100, "1");     // wins 100
  Bet("W1", "u1", "张三", "庄对", 100, "11");  // lost
  Bet("W1", "u2", "李四", "庄", 200, "0.95");  // lost
  Bet("W1", "u3", "王五", "庄对", 0, "11");    // nothing either way
  const ResultSettlement settled = settlement_->SettleResult("W1", ResultRecordOf("2", false));
  ASSERT_TRUE(settled.summary.complete);

  const std::vector<TableRow> rows = settlement_->PostResultTable(game_);
  const std::vector<TableRow> expected = {
      {"W1", "庄", "闲", "和", "庄对", "闲对", "幸运6", "合计", "输赢"},
      {"张三", "0", "100", "0", "100", "0", "0", "200", "0"},
      {"李四", "200", "0", "0", "0", "0", "0", "200", "-200"},
      {"王五", "0", "0", "0", "0", "0", "0", "0", "0"},
      {"总计人数3人", "200", "100", "0", "100", "0", "0", "400", "-200"},
  };
  EXPECT_EQ(rows, expected);
  Sent();
  const auto uploads = standin_->RequestsFor("sendPhoto");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Param("caption"), "第W1局 结果：闲\n庄：♥3 ♦4  7点\n闲：♠10 ♣A ♥8  9点");
}

TEST_F(SettlementTest, ResultTableMarksPaidWinsAndTheCaptionWithoutCards) {
  game_ = "W2";
  ASSERT_TRUE(
      testing::ExecSql(db_settings_, "insert into game (ju, state) values ('W2', 'closed')"));
  ASSERT_TRUE(testing::SeedMember(db_settings_, "u1", "1000"));
  Bet("W2", "u1", "张三", "庄", 100, "0.95");
  Bet("W2", "u1", "张三", "庄对", 100, "11");
  ASSERT_TRUE(settlement_->SettleResult("W2", ResultRecordOf("1,4", false)).summary.complete);
  const std::vector<TableRow> rows = settlement_->PostResultTable(game_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][8], "+1195");  // 95 on banker and 1100 on the banker pair
  Sent();
  const auto uploads = standin_->RequestsFor("sendPhoto");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Param("caption"), "第W2局 结果：庄 庄对");
}

TEST_F(SettlementTest, GameWithoutOpenBetsPostsNothing) {
  game_ = "E9";
  Bet("E8", "u1", "张三", "庄", 100, "0.95");
  EXPECT_TRUE(settlement_->PostResultTable(game_).empty());
  EXPECT_EQ(standin_->Count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(settings_.behaviour.picture_dir));
}

TEST_F(SettlementTest, LongTableIsPostedAsPagesInOrder) {
  std::vector<TableRow> rows{{"G400", "庄", "闲", "和", "庄对", "闲对", "幸运6", "合计"}};
  for (int i = 0; i < 300; ++i)
    rows.push_back({"m" + std::to_string(i), "1", "", "", "", "", "", "1"});
  EXPECT_EQ(PublishResultPicture("G400", rows, settings_, *outbound_, log_),
            PublishOutcome::kQueued);
  Sent();
  const auto uploads = standin_->RequestsFor("sendPhoto");
  ASSERT_EQ(uploads.size(), 2u);
  // Through the queue, still page by page in order.
  const std::vector<std::string> pages =
      DrawResultPages(rows, settings_.behaviour.title_image, nullptr);
  ASSERT_EQ(pages.size(), 2u);
  for (size_t i = 0; i < uploads.size(); ++i) {
    const testing::FormPart* photo = uploads[i].Part("photo");
    ASSERT_NE(photo, nullptr);
    EXPECT_TRUE(photo->data == pages[i]) << "page " << i + 1;
  }
  EXPECT_TRUE(std::filesystem::is_empty(settings_.behaviour.picture_dir)) << "every page deleted";
}

// The drawing happens on the queue's thread: one that fails is logged there, and the
// pictures queued after it still go.
TEST_F(SettlementTest, AFailedDrawingIsLoggedAndLaterPicturesStillGo) {
  const PageDrawer fails = [](const std::vector<TableRow>&, const std::string&, base::OperatorLog*,
                              const WinningColumns&) { return std::vector<std::string>{}; };
  EXPECT_EQ(PublishResultPicture("G500", TableRowsFromText("G500 庄\r\n张三 1"), settings_,
                                 *outbound_, log_, {}, "", fails),
            PublishOutcome::kQueued);
  EXPECT_EQ(PublishResultPicture("G501", TableRowsFromText("G501 庄\r\n张三 1"), settings_,
                                 *outbound_, log_),
            PublishOutcome::kQueued);
  Sent();
  EXPECT_TRUE(log_.Contains("result picture: could not write " +
                            PictureDirectory(settings_.behaviour) + "G500.png; no picture posted"));
  EXPECT_EQ(standin_->RequestsFor("sendPhoto").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(settings_.behaviour.picture_dir));
}

TEST_F(SettlementTest, RefusedUploadIsBoundedAndKeepsTheFile) {
  standin_->SetResponder([](const testing::RecordedRequest&) {
    return testing::StandinAnswer{502, BotApiStandin::ErrorJson(502, "Bad Gateway"), {}};
  });
  EXPECT_EQ(PublishResultPicture("G300", TableRowsFromText("G300 庄\r\n张三 1"), settings_,
                                 *outbound_, log_),
            PublishOutcome::kQueued);
  Sent();
  EXPECT_EQ(standin_->RequestsFor("sendPhoto").size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(settings_.behaviour.picture_dir + "/G300.png"));
  EXPECT_TRUE(log_.Contains(
      "outbound: gave up the result picture of game G300: not accepted after 3 attempts"));

  // A game number that would leave the directory is refused before anything is drawn.
  ClearSent();
  EXPECT_EQ(PublishResultPicture("../G301", TableRowsFromText("x"), settings_, *outbound_, log_),
            PublishOutcome::kUnsafeName);
  Sent();
  EXPECT_EQ(standin_->Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(settings_.behaviour.picture_dir + "/../G301.png"));
}

}  // namespace
}  // namespace tablebot::settlement
