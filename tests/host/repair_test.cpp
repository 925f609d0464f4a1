// The operator's repair words and the feed's Cancel against a real MariaDB: each changes
// money only through the ledger, refuses what it must, and changes nothing when repeated.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "feed/feed_message.h"
#include "host/app.h"
#include "host/instance_lease.h"
#include "host/repair_commands.h"
#include "tests/support/feed_server.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    standin_ = StartedStandin(certs);
    ASSERT_NE(standin_, nullptr);
    db_ = FreshDatabase("repair");
    ASSERT_TRUE(SeedConfig(db_, ConfigRow{}));
    settings_ = IntakeSettings(*standin_, certs, db_);
    settings_.behaviour.picture_dir = MakeTempDir("repair-pictures");
    StartApp();
  }
  void StartApp() {
    app_ = std::make_unique<host::App>(settings_);
    ASSERT_TRUE(app_->Prepare().ok());
    ASSERT_TRUE(app_->LoadConfiguration());
    app_->bets().SetSideLimit(100000);
    app_->state().config.Update([](base::TableConfig& c) { c.member_limit = 100000; });
  }
  void TearDown() override {
    app_.reset();
    if (standin_) standin_->Stop();
  }
  // Runs a repair word; "ok", or the error's kind and reason.
  std::string Run(const std::string& line) {
    const std::optional<base::Status> outcome = host::RunRepair(*app_, host::SplitWords(line));
    if (!outcome) {
      ADD_FAILURE() << "not a repair word: " << line;
      return "";
    }
    if (*outcome) return "ok";
    return std::string(base::KindName(outcome->error().kind)) + ": " + outcome->error().reason;
  }
  void Bet(const std::string& game, const std::string& member, const std::string& text) {
    app_->bets().HandleBetMessage({text, member, std::to_string(++message_), "op", game});
  }
  std::string Balance(const std::string& member) {
    return QueryValue(db_, "SELECT yue FROM user WHERE userid=" + SqlLiteral(member));
  }
  void ExpectAuditHolds() {
    const store::AuditReport audit = app_->catalogue().Audit();
    EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
  }

  // Forgets what the stand-in received, once everything queued has arrived.
  void ClearSent() {
    ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
    standin_->Clear();
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::DatabaseSettings db_;
  base::Settings settings_;
  std::unique_ptr<host::App> app_;
  int message_ = 100;
};

TEST_F(RepairTest, MemberWordsChangeBalancesOnlyThroughTheLedger) {
  const std::string usage =
      "invalid: usage: member add|credit|debit ID AMOUNT REASON... (AMOUNT like 100 or 99.50) "
      "or member show ID or member find TEXT...";
  struct Step {
    const char* line;
    std::string outcome;
    const char* done;     // the line a step that did its work logs for the operator
    const char* balance;  // member 9001 afterwards ("" : no row)
  };
  const Step steps[] = {
      {"member show 9001", "refused: member 9001: no such member", "", ""},
      {"member credit 9001 5 bonus", "refused: member credit refused: no member 9001", "", ""},
      {"member add 9001 1000 opening deposit", "ok", "member add 9001 1000: done (opening deposit)",
       "1000.00"},
      {"member add 9001 5 again", "refused: member add refused: member 9001 exists", "", "1000.00"},
      {"member credit 9001 50.50 bonus", "ok", "member credit 9001 50.50: done (bonus)", "1050.50"},
      {"member debit 9001 2000 too much",
       "refused: member debit refused: the balance of 9001 is lower", "", "1050.50"},
      {"member debit 9001 0.50 fee", "ok", "member debit 9001 0.50: done (fee)", "1050.00"},
      {"member credit 9001 -5 sneaky", usage, "", "1050.00"},
      {"member credit 9001 1.234 x", usage, "", "1050.00"},
      {"member credit 9001 0 x", usage, "", "1050.00"},
      {"member show 9001", "ok", "member 9001: balance 1050.00", "1050.00"},
      // Then what the admin chat's 查 shows: the ledger with the balance after each row.
      {"member show 9001", "ok", " -0.50 1050.00", "1050.00"},
      {"member find nobody", "ok", "没有找到名字包含“nobody”的会员", "1050.00"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(Run(step.line), step.outcome);
    if (*step.done != '\0') {
      EXPECT_TRUE(app_->log().Contains(step.done));
    }
    EXPECT_EQ(Balance("9001"), step.balance);
  }
  EXPECT_EQ(QueryRows(db_, "SELECT kind, amount, note FROM ledger ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"opening", "1000.00", "opening deposit"},
                                                   {"credit", "50.50", "bonus"},
                                                   {"debit", "-0.50", "fee"}}));
  ExpectAuditHolds();
}

TEST_F(RepairTest, SettleAndRefundDoTheFeedsWorkOnceAndStatusNamesWhatIsLeft) {
  EXPECT_EQ(Run("member add 7001 1000 start"), "ok");
  EXPECT_EQ(Run("member add 7002 1000 start"), "ok");
  // G1: the Result was missed; the operator settles it.
  ASSERT_EQ(app_->catalogue().OpenGame("G1"), store::OpenOutcome::kOpened);
  Bet("G1", "7001", "庄100");
  Bet("G1", "7002", "闲200");
  // G2: cancelled at the table, never reported; the operator refunds it.
  ASSERT_EQ(app_->catalogue().OpenGame("G2"), store::OpenOutcome::kOpened);
  Bet("G2", "7001", "和100");
  Bet("G2", "7002", "庄100");
  ASSERT_TRUE(app_->catalogue().CloseGame("G2"));
  ASSERT_EQ(Balance("7001"), "800.00");
  ASSERT_EQ(Balance("7002"), "700.00");

  EXPECT_EQ(Run("status"), "ok");
  EXPECT_TRUE(app_->log().Contains("status: game G1 (open) has 2 bets, 300 staked"));
  EXPECT_TRUE(app_->log().Contains("status: game G2 (closed) has 2 bets, 200 staked"));

  EXPECT_EQ(Run("settle G1 1,2").rfind("invalid: settle refused: 1,2: more than one of banker", 0),
            0u);
  EXPECT_EQ(Run("settle G1 9").rfind("invalid: settle refused: \"9\" is not a result code", 0), 0u);
  EXPECT_EQ(Run("settle G9 1"), "refused: settle refused: game G9 is unknown");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Run("settle G1 1"), "ok");
  EXPECT_EQ(Balance("7001"), "995.00");  // 800 + 195
  EXPECT_EQ(Balance("7002"), "700.00");
  EXPECT_EQ(Run("settle G1 2"), "ok");  // a second, different result changes nothing
  EXPECT_TRUE(app_->log().Contains("its result 1 is already recorded; 2 ignored"));
  EXPECT_EQ(Balance("7002"), "700.00");

  ClearSent();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Run("refund G2"), "ok");
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(Balance("7001"), "1095.00");
  EXPECT_EQ(Balance("7002"), "800.00");
  EXPECT_TRUE(app_->log().Contains("cancel of game G2: already cancelled; nothing changes"));
  ASSERT_EQ(standin_->RequestsFor("sendMessage").size(), 1u) << "the group is told once";
  EXPECT_EQ(standin_->RequestsFor("sendMessage")[0].Param("text"),
            "<strong>第G2局已取消，本局下注已全部退回</strong>");
  EXPECT_EQ(Run("refund G1"), "refused: game G1 cannot be refunded: its state is settled");
  EXPECT_TRUE(app_->log().Contains("cancel of game G1 refused: its result is already recorded"));

  app_->log().AppendLog("-- second status --");
  EXPECT_EQ(Run("status"), "ok");
  const auto lines = app_->log().Lines();
  const auto mark = std::find(lines.begin(), lines.end(), "-- second status --");
  for (auto it = mark; it != lines.end(); ++it) {
    EXPECT_EQ(it->find("status: game G"), std::string::npos) << "nothing left: " << *it;
  }
  ExpectAuditHolds();
}

// Stopped after the bets and before the Result: the next start names the game, and the
// operator settles it.
// The console's road word: the current shoe's roads as text, or a named shoe's.
TEST_F(RepairTest, RoadPrintsTheShoesRoads) {
  for (const char* game : {"R1", "R2", "R3"}) {
    ASSERT_EQ(app_->catalogue().OpenGame(game), store::OpenOutcome::kOpened);
  }
  EXPECT_EQ(Run("settle R1 1/4"), "ok");
  EXPECT_EQ(Run("settle R2 3"), "ok");
  EXPECT_EQ(Run("settle R3 2"), "ok");
  EXPECT_EQ(Run("road"), "ok");
  for (const char* line : {"shoe 1: games 3: B 1 P 1 T 1 Bb 1 Pp 0", "bead: Bb T P", "big: BT P",
                           "eye:", "small:", "roach:"}) {
    EXPECT_TRUE(app_->log().Contains(line)) << line;
  }
  EXPECT_EQ(Run("road 2"), "ok");
  EXPECT_TRUE(app_->log().Contains("shoe 2: games 0: B 0 P 0 T 0 Bb 0 Pp 0"));
  EXPECT_EQ(Run("road x"), "invalid: usage: road [SHOE]");
}

TEST_F(RepairTest, AGameLeftOpenByARestartIsReportedAndSettledByTheOperator) {
  EXPECT_EQ(Run("member add 6001 1000 start"), "ok");
  ASSERT_EQ(app_->catalogue().OpenGame("R1"), store::OpenOutcome::kOpened);
  Bet("R1", "6001", "闲100");
  app_.reset();  // the process ends; the table deals R1 without it

  StartApp();
  EXPECT_TRUE(app_->log().Contains(
      "recovery: game R1 (open) has 1 bets, 100 staked, not settled; waits for the operator: "
      "settle R1 CODES, or refund R1"));
  EXPECT_EQ(Run("settle R1 2/5"), "ok");
  EXPECT_EQ(Balance("6001"), "1100.00");
  ExpectAuditHolds();
}

// Two copies with the same settings: the second starts no services until the first has
// given the lease back, or its lease has run out (a crashed holder).
TEST_F(RepairTest, OneInstancePerGroup) {
  {
    host::App second(settings_);
    ASSERT_TRUE(second.Prepare().ok());
    const base::Status loaded = second.LoadConfiguration();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, base::ErrorKind::kRefused);
    EXPECT_NE(loaded.error().reason.find("serves group " + settings_.telegram.group_chat_id),
              std::string::npos)
        << loaded.error().reason;
    EXPECT_TRUE(second.LeaseRefused());
    EXPECT_EQ(second.database().PoolCount(), 0);
  }
  app_->ShutdownServices();  // gives the lease back
  host::App third(settings_);
  ASSERT_TRUE(third.Prepare().ok());
  ASSERT_TRUE(third.LoadConfiguration());
  third.ShutdownServices();

  // A lease given back keeps its row (and its fencing number).
  ASSERT_TRUE(ExecSql(db_,
                      "UPDATE instance_lease SET owner='crashed:1:1', "
                      "expires_at=NOW(3) - INTERVAL 1 SECOND WHERE group_chat=" +
                          SqlLiteral(settings_.telegram.group_chat_id)));
  host::App fourth(settings_);
  ASSERT_TRUE(fourth.Prepare().ok());
  EXPECT_TRUE(fourth.LoadConfiguration()) << "an expired lease is taken over";
  EXPECT_NE(QueryValue(db_, "SELECT owner FROM instance_lease"), "crashed:1:1");
}

// A holder that crashed on this machine is known to be gone before its lease runs out; a
// live one, one of another machine, or an owner in an older form is not.
TEST(LeaseOwner, OnlyAnEndedProcessOfThisMachineIsGone) {
  const std::string me = host::LeaseOwnerName();
  const size_t first = me.find(':');
  const size_t second = me.find(':', first + 1);
  const std::string host = me.substr(0, first);
  const std::string rest = me.substr(second);  // :start:pid:[ns]
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  struct Case {
    std::string owner;
    bool gone;
  };
  const std::vector<Case> cases = {
      {host + ":" + std::to_string(ended) + rest, true},
      {me, false},
      {host + ":1" + rest, false},
      {"elsewhere:" + std::to_string(ended) + rest, false},
      {host + ":" + std::to_string(ended) + ":1:pid:[1]", false},
      {host + ":" + std::to_string(ended) + ":1", false},
      {"crashed:1:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host::LeaseOwnerHasEnded(c.owner), c.gone) << c.owner;
}

TEST_F(RepairTest, TheFeedsCancelRefundsTheOpenGameOnce) {
  EXPECT_EQ(Run("member add 8001 1000 start"), "ok");
  app_->state().window.Update([](core::BettingWindow& w) {
    w.game = "C1";
    w.closed = false;
  });
  ASSERT_EQ(app_->catalogue().OpenGame("C1"), store::OpenOutcome::kOpened);
  Bet("C1", "8001", "庄300");
  ASSERT_EQ(Balance("8001"), "700.00");
  ClearSent();
  for (int i = 0; i < 2; ++i) {
    app_->lifecycle().HandleFeedMessage(
        feed::DecodeFeedMessage(R"({"action":"Cancel","data":{"rId":"C1","tId":7}})"));
  }
  EXPECT_EQ(Balance("8001"), "1000.00");
  EXPECT_EQ(app_->state().window.Get()->game, "") << "betting on the cancelled game ended";
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(standin_->RequestsFor("sendMessage").size(), 1u);
  Bet("C1", "8001", "庄100");  // a bet still queued for it
  EXPECT_EQ(Balance("8001"), "1000.00");
  ExpectAuditHolds();
}

// Polls `done` until it holds; the bound only keeps a broken run from hanging.
template <typename Fn>
bool Eventually(Fn done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The table's connection drops in the middle of a betting window: betting on that game
// closes at once (a bet still arriving is refused, the countdown stops), the feed comes
// back by itself, the game's Result pays what was booked, and the next game plays.
TEST_F(RepairTest, AFeedThatDropsMidBettingClosesTheGameAndComesBack) {
  constexpr const char* kToken = "repair-feed-token-4410";
  FeedServer table(FeedServerOptions{.token = kToken});
  ASSERT_TRUE(table.listening());
  app_.reset();
  settings_.behaviour.video_wait_seconds = 0;
  StartApp();
  EXPECT_EQ(Run("member add 8101 1000 start"), "ok");
  app_->state().config.Update([&](base::TableConfig& c) {
    c.feed_url = table.Url();
    c.feed_token = kToken;
  });
  const std::string stop_ms =
      std::to_string((std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      600) *
                     1000);
  auto open_betting = [&](const std::string& game) {
    table.Send(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":")" + game +
               R"(","stopTime":)" + stop_ms + "}}");
    return Eventually([&] {
      const auto w = app_->state().window.Get();
      return w->game == game && !w->closed;
    });
  };

  ASSERT_TRUE(app_->commands().Run(host::Command::kFeed));
  ASSERT_TRUE(table.WaitForAccepted(1));
  table.Send(R"({"action":"Login","msg":"登录成功","data":[]})");
  ASSERT_TRUE(Eventually([&] { return !app_->commands().IsEnabled(host::Command::kFeed); }));
  ASSERT_TRUE(open_betting("D1"));
  Bet("D1", "8101", "庄300");
  ASSERT_EQ(Balance("8101"), "700.00");

  table.DropClients();
  ASSERT_TRUE(Eventually([&] {
    return QueryValue(db_, "SELECT state FROM game WHERE ju='D1'") == store::kGameClosed;
  }));
  EXPECT_TRUE(app_->state().window.Get()->closed);
  EXPECT_TRUE(app_->log().Contains("feed lost: betting on game D1 is closed"));
  EXPECT_TRUE(Eventually([&] { return app_->commands().IsEnabled(host::Command::kFeed); }))
      << "the operator may reconnect";
  Bet("D1", "8101", "庄100");
  EXPECT_EQ(Balance("8101"), "700.00") << "no bet is booked for a game the table may not deal";

  ASSERT_TRUE(table.WaitForAccepted(2)) << "the feed reconnects by itself";
  ASSERT_TRUE(Eventually([&] { return app_->log().Contains("feed: connected again"); }));
  EXPECT_TRUE(app_->log().Contains("feed: connection lost; reconnect attempt 1 in 1 s"));

  table.Send(R"({"action":"Result","data":{"rId":"D1","tId":7,"result":"1"}})");
  ASSERT_TRUE(Eventually([&] { return Balance("8101") == "1285.00"; })) << Balance("8101");
  ASSERT_TRUE(open_betting("D2"));
  Bet("D2", "8101", "闲100");
  EXPECT_EQ(Balance("8101"), "1185.00");
  ExpectAuditHolds();
}

}  // namespace
}  // namespace tablebot::testing
