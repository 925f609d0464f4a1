// Answers outlive the instance that owes them: a booked bet's confirmation and a refusal
// still queued when an instance ends are sent, once each and word for word, by the next
// holder of the group's lease; what the first instance delivered is not sent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lease_fence.h"
#include "betting/answer_keeper.h"
#include "tests/betting/betting_world.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using std::chrono::seconds;

// One instance of the bot as far as answers go: its lease, catalogue, queue, keeper and
// bet handler, sharing the world's database and Bot API stand-in.
struct Instance {
  Instance(BettingWorld& world, const std::string& owner, int64_t number,
           const std::string& journal = "",
           std::chrono::milliseconds mark_delay = std::chrono::milliseconds(200)) {
    fence.Hold({kGroup, owner, number}, seconds(30), base::LeaseFence::Clock::now());
    catalogue = std::make_unique<store::Catalogue>(*world.database);
    catalogue->SetFence(&fence);
    outbound =
        std::make_unique<telegram::OutboundQueue>(*world.bot, UnlimitedOutbound(), 1, world.log);
    outbound->SetFence(&fence);
    answers = std::make_unique<betting::AnswerKeeper>(*catalogue, *outbound, fence, world.log,
                                                      std::chrono::milliseconds(200), mark_delay);
    answers->SetJournal(journal);
    outbound->SetAnswerTracker(answers.get());
    handler = std::make_unique<betting::BetHandler>(*catalogue, *outbound, world.state, world.texts,
                                                    world.log);
    handler->SetAnswerKeeper(answers.get());
    handler->SetSideLimit(100000);
  }
  // As the service stops: the queue first, then the keeper.
  void Stop() {
    outbound->Shutdown();
    answers->Stop();
  }
  ~Instance() { Stop(); }

  base::LeaseFence fence;
  std::unique_ptr<store::Catalogue> catalogue;
  std::unique_ptr<telegram::OutboundQueue> outbound;
  std::unique_ptr<betting::AnswerKeeper> answers;
  std::unique_ptr<betting::BetHandler> handler;
};

class AnswerKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SeedMember(world_.db_settings, "m1", "1000"));
    ASSERT_TRUE(SeedMember(world_.db_settings, "m2", "10"));
    TakeLease("A", 1);
  }
  void TakeLease(const std::string& owner, int64_t number) {
    ASSERT_TRUE(ExecSql(world_.db_settings,
                        "UPDATE instance_lease SET expires_at = NOW(3) - INTERVAL 1 SECOND"));
    store::LeaseHolder holder;
    ASSERT_EQ(world_.catalogue->TakeLease(kGroup, owner, 30, &holder), store::LeaseOutcome::kTaken);
    ASSERT_EQ(holder.fence, number);
  }
  std::string States() {
    return QueryValue(world_.db_settings,
                      "SELECT GROUP_CONCAT(cause, '=', state ORDER BY cause) FROM answer_outbox");
  }
  bool WaitForStates(const std::string& expected) {
    for (int i = 0; i < 200 && States() != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return States() == expected;
  }
  telegram::IncomingBet Bet(const std::string& text, const std::string& member,
                            const std::string& message) {
    return {text, member, message, "name " + member, world_.game};
  }

  BettingWorld world_{"keeper"};
};

TEST_F(AnswerKeeperTest, AnswersLeftByAnEndedInstanceAreSentOnceByTheNextHolder) {
  {
    Instance a(world_, "A", 1);
    a.answers->Start();
    // Delivered by A: marked sent, never sent again.
    a.outbound->Start();
    a.handler->HandleBetMessage(Bet("庄100", "m1", "11"));
    ASSERT_TRUE(WaitForStates("confirm:m1:11=sent")) << States();
    // A's queue stops sending (as when it is killed, or its backlog outlasts shutdown):
    // a booking and a refusal stay owed.
    a.outbound->Shutdown();
    a.handler->HandleBetMessage(Bet("庄200", "m1", "12"));
    a.handler->HandleBetMessage(Bet("庄100", "m2", "13"));  // more than the balance
  }
  EXPECT_EQ(States(), "confirm:m1:11=sent,confirm:m1:12=waiting,refuse:m2:13=waiting");
  ASSERT_EQ(world_.standin->RequestsFor("sendMessage").size(), 1u);
  world_.standin->Clear();

  TakeLease("B", 2);
  Instance b(world_, "B", 2);
  b.outbound->Start();
  b.answers->Start();
  ASSERT_TRUE(WaitForStates("confirm:m1:11=sent,confirm:m1:12=sent,refuse:m2:13=sent")) << States();
  const auto sent = world_.standin->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("reply_to_message_id"), "12");
  EXPECT_EQ(sent[0].Param("text"),
            DecodedConfirmation(world_.game, {std::string(kRed) + "庄         200"}, 700));
  EXPECT_EQ(sent[1].Param("reply_to_message_id"), "13");
  EXPECT_EQ(sent[1].Param("text"), BalanceRefusalText());
  EXPECT_EQ(b.answers->TakenOver(), 2);
  EXPECT_TRUE(
      world_.log.Contains("answers: sending 2 answers an earlier instance of this group "
                          "owed (1 confirmations, 1 refusals)"));

  // B's next rounds find nothing more to send.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  b.outbound->WaitIdle(seconds(5));
  EXPECT_EQ(world_.standin->RequestsFor("sendMessage").size(), 2u);
}

// Delivered marks are gathered and written together, not one write a message; stopping
// writes what is gathered, so none is lost.
TEST_F(AnswerKeeperTest, DeliveredMarksAreWrittenTogetherAndStoppingWritesThem) {
  Instance a(world_, "A", 1, "", std::chrono::minutes(10));
  a.answers->Start();
  a.outbound->Start();
  for (const char* message : {"41", "42", "43", "44", "45"}) {
    a.handler->HandleBetMessage(Bet("庄100", "m1", message));
  }
  ASSERT_TRUE(world_.standin->WaitForRequests("sendMessage", 5, seconds(10)));
  ASSERT_TRUE(a.outbound->WaitIdle(seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(
      QueryValue(world_.db_settings, "SELECT COUNT(*) FROM answer_outbox WHERE state='waiting'"),
      "5")
      << "a mark was written before its batch was due";
  a.Stop();
  EXPECT_EQ(QueryValue(world_.db_settings, "SELECT COUNT(*) FROM answer_outbox WHERE state='sent'"),
            "5");
  EXPECT_EQ(QueryValue(world_.db_settings, "SELECT COUNT(DISTINCT settled_at) FROM answer_outbox"),
            "1")
      << "one statement marks the batch";
}

// A stop with no time left for the database puts the gathered marks in the journal: the
// next start here writes them, and sends nothing again.
TEST_F(AnswerKeeperTest, MarksAStopHadNoTimeToWriteAreJournaled) {
  const std::string journal = MakeTempDir("keeper-marks") + "/unwritten-answers.journal";
  {
    Instance a(world_, "A", 1, journal, std::chrono::minutes(10));
    a.answers->Start();
    a.outbound->Start();
    a.handler->HandleBetMessage(Bet("庄100", "m1", "51"));
    ASSERT_TRUE(world_.standin->WaitForRequests("sendMessage", 1, seconds(10)));
    a.outbound->Shutdown();
    a.answers->Stop(std::chrono::steady_clock::now());
    EXPECT_EQ(States(), "confirm:m1:51=waiting");
  }
  ASSERT_TRUE(std::filesystem::exists(journal));
  world_.standin->Clear();
  TakeLease("B", 2);
  Instance b(world_, "B", 2, journal);
  b.outbound->Start();
  b.answers->Start();
  EXPECT_TRUE(WaitForStates("confirm:m1:51=sent")) << States();
  b.outbound->WaitIdle(seconds(5));
  EXPECT_EQ(world_.standin->Count(), 0u);
}

TEST_F(AnswerKeeperTest, ARefusalDecidedWhileTheDatabaseIsAwayIsKeptOnceItReturns) {
  Instance a(world_, "A", 1);
  a.answers->Start();
  // The refusal cannot be written now: the table is away (a stand-in for an outage that
  // leaves the rest of the database readable).
  ASSERT_TRUE(ExecSql(world_.db_settings, "RENAME TABLE answer_outbox TO answer_outbox_away"));
  a.handler->HandleBetMessage(Bet("庄100", "m2", "21"));
  for (int i = 0; i < 100 && !world_.log.Contains("answers owed to members could not be written");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(world_.log.Contains("answers owed to members could not be written"));
  ASSERT_TRUE(ExecSql(world_.db_settings, "RENAME TABLE answer_outbox_away TO answer_outbox"));
  EXPECT_TRUE(WaitForStates("refuse:m2:21=waiting")) << States();
  // Sent now: marked so.
  a.outbound->Start();
  EXPECT_TRUE(WaitForStates("refuse:m2:21=sent")) << States();
  EXPECT_TRUE(world_.log.Contains("answers: the answers owed to members are written again"));
}

TEST_F(AnswerKeeperTest, WhatTheDatabaseCouldNotTakeOutlivesTheProcessInTheJournal) {
  const std::string journal = MakeTempDir("keeper") + "/unwritten-answers.journal";
  {
    Instance a(world_, "A", 1, journal);
    a.answers->Start();
    a.handler->HandleBetMessage(Bet("庄100", "m1", "31"));  // booked: its row is written
    ASSERT_TRUE(WaitForStates("confirm:m1:31=waiting")) << States();
    // The outage begins; the confirmation reaches the group, its mark cannot be written.
    ASSERT_TRUE(ExecSql(world_.db_settings, "RENAME TABLE answer_outbox TO answer_outbox_away"));
    a.outbound->Start();
    ASSERT_TRUE(world_.standin->WaitForRequests("sendMessage", 1, seconds(10)));
    // A refusal decided now never leaves this instance: its queue stops first.
    a.outbound->Shutdown();
    a.handler->HandleBetMessage(Bet("庄100", "m2", "32"));
  }
  ASSERT_TRUE(std::filesystem::exists(journal));
  ASSERT_TRUE(ExecSql(world_.db_settings, "RENAME TABLE answer_outbox_away TO answer_outbox"));
  world_.standin->Clear();

  // The next start on this machine: the mark is written, the refusal sent; the
  // confirmation, already delivered, is not sent again.
  TakeLease("B", 2);
  Instance b(world_, "B", 2, journal);
  b.outbound->Start();
  b.answers->Start();
  ASSERT_TRUE(world_.standin->WaitForRequests("sendMessage", 1, seconds(10)));
  b.outbound->WaitIdle(seconds(5));
  // The refusal's row is written and marked, or not written at all when it was delivered
  // before its turn came: either way nothing is owed.
  for (int i = 0; i < 100 && States().find("waiting") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(States().substr(0, 18), "confirm:m1:31=sent") << States();
  EXPECT_EQ(States().find("waiting"), std::string::npos) << States();
  const auto sent = world_.standin->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("reply_to_message_id"), "32");
  EXPECT_EQ(sent[0].Param("text"), BalanceRefusalText());
  EXPECT_TRUE(world_.log.Contains("holds 1 marks and 1 refusals an earlier run could not write"));
  for (int i = 0; i < 100 && std::filesystem::exists(journal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(journal)) << "written: the journal is removed";
}

}  // namespace
}  // namespace tablebot::testing
