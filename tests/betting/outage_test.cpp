// The database goes away and comes back while bets and a settlement are under way: no
// money moves without its rows, members are told the truth, and the settlement completes
// once the server answers again. The audit holds at the end.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "feed/game_lifecycle.h"
#include "settlement/result_picture.h"
#include "settlement/settlement.h"
#include "telegram/handoff_queue.h"
#include "tests/betting/betting_world.h"
#include "tests/support/test_env.h"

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

// A Result that arrives while the database is down is written to the journal before
// anything else; a later instance (a restart, or a standby that took over) records it and
// pays the game at its first pass, and the journal is emptied.
TEST(DatabaseOutage, AResultTheDatabaseCouldNotTakeIsRecordedByTheNextInstance) {
  PrivateDatabaseServer server;
  ASSERT_TRUE(server.ok());
  BettingWorld w(server.FreshDatabase("journal"), /*pool_size=*/2);
  ASSERT_TRUE(SeedMember(w.db_settings, "j1", "1000"));
  w.Bet("庄100", "j1", "1", "甲");
  const std::string journal = MakeTempDir("journal") + "/unrecorded-results.journal";
  {
    settlement::Settlement first(*w.catalogue, base::Settings{}, w.log, *w.outbound);
    first.SetJournal(journal);
    ASSERT_TRUE(server.Down());
    EXPECT_EQ(first.SettleResult("12345", {.codes = "1", .main_side = "庄"}).recorded,
              store::RecordOutcome::kFailed);
  }  // the first instance ends without the database ever answering
  EXPECT_TRUE(std::filesystem::exists(journal));

  ASSERT_TRUE(server.Up());
  settlement::Settlement next(*w.catalogue, base::Settings{}, w.log, *w.outbound);
  next.SetJournal(journal);
  for (int pass = 0; pass < 5 && QueryValue(w.db_settings,
                                            "select state from game where ju='12345'") != "settled";
       ++pass) {
    next.ResumeSettlements();
  }
  EXPECT_TRUE(w.log.Contains("found in the journal; recording it"));
  EXPECT_EQ(QueryValue(w.db_settings, "select state from game where ju='12345'"), "settled");
  EXPECT_EQ(w.Balance("j1"), 1095);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(w.catalogue->Audit().Holds());
}

// Waits, at most `limit`, until the stand-in received `n` sendMessage requests.
bool SentAtLeast(BettingWorld& w, size_t n, std::chrono::seconds limit) {
  return w.standin->WaitForRequests("sendMessage", n,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// The decoded text sent in reply to `message_id` ("" when none).
std::string ReplyTo(BettingWorld& w, const std::string& message_id) {
  for (const auto& request : w.standin->RequestsFor("sendMessage")) {
    if (request.Param("reply_to_message_id") == message_id) return request.Param("text");
  }
  return "";
}

// A long transaction of the operator's holds one member's row. That member's bet waits the
// bounded lock wait and is refused as unavailable; the bets of the others, relayed by the
// same hand-off queue behind it, are confirmed while the row is still held.
TEST(RowLockedElsewhere, CostsOnlyThatMembersBet) {
  base::DatabaseSettings db = FreshDatabase("row_lock");
  db.lock_wait_seconds = 1;
  BettingWorld w(db, /*pool_size=*/6);
  constexpr int kOthers = 12;
  ASSERT_TRUE(SeedMember(w.db_settings, "slow", "1000"));
  for (int k = 0; k < kOthers; ++k)
    ASSERT_TRUE(SeedMember(w.db_settings, "m" + std::to_string(k), "1000"));

  MYSQL* holder = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(holder, "localhost", db.user.c_str(),
                               db.password.empty() ? nullptr : db.password.c_str(), db.name.c_str(),
                               0, db.socket.c_str(), 0),
            nullptr)
      << mysql_error(holder);
  ASSERT_EQ(mysql_query(holder, "START TRANSACTION"), 0);
  ASSERT_EQ(mysql_query(holder, "SELECT yue FROM user WHERE userid='slow' FOR UPDATE"), 0);
  mysql_free_result(mysql_store_result(holder));

  telegram::HandoffQueue handoff(
      [&w](const telegram::IncomingBet& bet) { w.handler->HandleRelayedBet(bet); });
  const auto start = std::chrono::steady_clock::now();
  handoff.Push({"庄100", "slow", "500", "慢", w.game});
  for (int k = 0; k < kOthers; ++k) {
    handoff.Push({"闲100", "m" + std::to_string(k), std::to_string(600 + k), "快", w.game});
  }
  // Every answer arrives while the row is still held (it is released only below).
  ASSERT_TRUE(SentAtLeast(w, kOthers + 1, std::chrono::seconds(30)));
  std::printf(
      "[ figure ] row held: %d of %d other members confirmed in %.2f s, the held "
      "member refused as unavailable\n",
      kOthers, kOthers,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  for (int k = 0; k < kOthers; ++k) {
    EXPECT_NE(ReplyTo(w, std::to_string(600 + k)).find("投注成功"), std::string::npos) << k;
    EXPECT_EQ(w.Balance("m" + std::to_string(k)), 900);
  }
  EXPECT_EQ(ReplyTo(w, "500"), betting::kTemporarilyUnavailableRefusal);
  EXPECT_EQ(w.Balance("slow"), 1000);

  // Released: the member's next bet is booked.
  ASSERT_EQ(mysql_query(holder, "ROLLBACK"), 0);
  mysql_close(holder);
  handoff.Push({"庄100", "slow", "501", "慢", w.game});
  EXPECT_TRUE(handoff.Stop().empty());
  w.Sent();
  EXPECT_NE(ReplyTo(w, "501").find("投注成功"), std::string::npos);
  EXPECT_EQ(w.Balance("slow"), 900);
  const store::AuditReport audit = w.catalogue->Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

// Betting opens while the database is down: the game's row cannot be written. The server
// comes back inside the window: the row is written then, and the bets after it are booked.
TEST(DatabaseOutage, AGameOpenedDuringTheOutageTakesBetsOnceTheDatabaseAnswers) {
  PrivateDatabaseServer server;
  ASSERT_TRUE(server.ok());
  BettingWorld w(server.FreshDatabase("open_outage"), /*pool_size=*/2);
  ASSERT_TRUE(SeedMember(w.db_settings, "o1", "1000"));
  base::Settings settings;
  settings.telegram = w.telegram;
  settings.behaviour.picture_dir = MakeTempDir("open-outage-pictures");
  w.state.skip_video_wait = true;
  settlement::Settlement settlement(*w.catalogue, settings, w.log, *w.outbound);
  feed::GameLifecycle lifecycle(w.state, w.texts, settings, w.log, *w.outbound, *w.catalogue,
                                settlement, {}, {},
                                settlement::PictureDirectory(settings.behaviour));

  ASSERT_TRUE(server.Down());
  feed::FeedMessage open;
  open.action = "Betting";
  open.state = 1;
  open.rId = "G700";
  open.stopTime = (static_cast<int64_t>(std::time(nullptr)) + 120) * 1000;
  lifecycle.HandleFeedMessage(open);
  EXPECT_TRUE(w.log.Contains("game G700 could not be recorded as open"));
  w.game = "G700";
  w.ClearSent();
  w.Bet("庄100", "o1", "71", "甲");
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});

  ASSERT_TRUE(server.Up());
  const auto up = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && !w.log.Contains("game G700 recorded as open"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(w.log.Contains("game G700 recorded as open"));
  std::printf("[ figure ] game row written %.2f s after the database came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
  EXPECT_EQ(QueryValue(w.db_settings, "select state from game where ju='G700'"), "open");

  // The stakes read failed during the outage; a pass may still meet a connection of the
  // old server. Within a few bets every one is booked.
  int booked = 0;
  for (int k = 0; k < 5; ++k) {
    w.ClearSent();
    w.Bet("庄100", "o1", std::to_string(80 + k), "甲");
    const std::vector<std::string> sent = w.SentTexts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("已封盘"), std::string::npos) << sent[0];
    if (sent[0].find("投注成功") != std::string::npos) ++booked;
  }
  std::printf("[ figure ] bets booked after the database came back mid-window: %d of 5\n", booked);
  EXPECT_GE(booked, 4);
  EXPECT_EQ(w.Balance("o1"), 1000 - 100 * booked);
  lifecycle.Shutdown();
  const store::AuditReport audit = w.catalogue->Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

}  // namespace
}  // namespace tablebot::testing
