// The polling intake against the Bot API stand-in and the real MariaDB.
#include <gtest/gtest.h>

#include "base/message_texts.h"
#include "host/app.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"

namespace tablebot::testing {
namespace {

constexpr const char* kGame = "G200";
constexpr int32_t kAnnouncement = 777;

class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    standin_ = StartedStandin(certs);
    ASSERT_NE(standin_, nullptr);
    db_ = FreshDatabase("intake_polling");
    ASSERT_TRUE(SeedConfig(db_, ConfigRow{}));
    ASSERT_TRUE(SeedMember(db_, "1001", "10000"));
    ASSERT_TRUE(SeedMember(db_, "1002", "10000"));
    app_ = std::make_unique<host::App>(IntakeSettings(*standin_, certs, db_));
    ASSERT_TRUE(app_->Prepare().ok());
    ASSERT_TRUE(app_->LoadConfiguration());
    app_->bets().SetSideLimit(50000);
    app_->state().config.Update([](base::TableConfig& c) { c.member_limit = 100000; });
    SetDeadline(Now() + 60);
    app_->state().window.Update([](core::BettingWindow& w) {
      w.game = kGame;
      w.announcement_message_id = kAnnouncement;
      w.opened_at = Now() - 60;
      w.closed = false;
    });
    ASSERT_EQ(app_->catalogue().OpenGame(kGame), store::OpenOutcome::kOpened);
  }
  void TearDown() override {
    app_.reset();
    if (standin_) standin_->Stop();
  }

  void SetDeadline(int64_t deadline) {
    app_->state().window.Update([deadline](core::BettingWindow& w) { w.deadline = deadline; });
  }

  // The offsets sent with every getUpdates so far.
  std::vector<std::string> Offsets() {
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("getUpdates")) out.push_back(r.Param("offset"));
    return out;
  }
  std::vector<std::vector<std::string>> PlayRows() {
    return QueryRows(db_, "SELECT userid, fangwei, jine FROM play ORDER BY id");
  }
  TextMessage Message(int64_t update_id, const std::string& text, int64_t from = 1001) {
    TextMessage m;
    m.update_id = update_id;
    m.from_id = from;
    m.message_id = static_cast<int32_t>(update_id);
    m.date = Now();
    m.text = text;
    return m;
  }

  // Forgets what the stand-in received, once everything queued has arrived.
  void ClearSent() {
    ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
    standin_->Clear();
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::DatabaseSettings db_;
  std::unique_ptr<host::App> app_;
};

TEST_F(PollingTest, OffsetFollowsTheLastDecodedRecord) {
  telegram::Poller& poller = app_->poller();
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(500, "庄100"))));
  standin_->PushAnswer("getUpdates", telegram::kEmptyPollResult);
  standin_->PushAnswer("getUpdates", "{\"ok\":true,\"result\":[ ]}");  // empty, other spelling
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(501, "和200"))));
  for (int i = 0; i < 5; ++i) poller.PollOnce();

  // -1 first; 501 after update 500; unchanged after the exact empty text; -1 after the
  // record without update_id; 502 after update 501.
  EXPECT_EQ(Offsets(), (std::vector<std::string>{"-1", "501", "501", "-1", "502"}));
  EXPECT_EQ(PlayRows(),
            (std::vector<std::vector<std::string>>{{"1001", "庄", "100"}, {"1001", "和", "200"}}));
}

TEST_F(PollingTest, ReplyBetsAndRefusalsTakeTheirRoutes) {
  telegram::Poller& poller = app_->poller();
  auto reply = [&](int64_t id, const std::string& text, int64_t to = kAnnouncement,
                   const std::string& user = kBotUsername, int64_t from = 1001) {
    TextMessage m = Message(id, text, from);
    m.reply_to_id = to;
    m.reply_to_username = user;
    return PolledAnswer(TextUpdateJson(m));
  };
  // A reply to the announcement loses two UTF-16 units: 🔴庄100 → 庄100 (booked).
  standin_->PushAnswer("getUpdates", reply(600, "🔴庄100"));
  // The same reply typed without the emoji loses "庄1" → "00": no side, nothing booked.
  standin_->PushAnswer("getUpdates", reply(601, "庄100"));
  // A reply to an older announcement is an ordinary typed bet.
  standin_->PushAnswer("getUpdates", reply(602, "闲300", kAnnouncement - 1, kBotUsername, 1002));
  // A reply to another bot's message with the same id is an ordinary typed bet too.
  standin_->PushAnswer("getUpdates", reply(603, "和100", kAnnouncement, "other_bot"));
  // Another chat and a button press: skipped, nothing sent.
  TextMessage elsewhere = Message(604, "庄100");
  elsewhere.chat_id = -1009999999999;
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(elsewhere)));
  standin_->PushAnswer("getUpdates", PolledAnswer(CallbackUpdateJson(605, 1001, "ZJTZ")));
  for (int i = 0; i < 6; ++i) poller.PollOnce();

  EXPECT_EQ(PlayRows(), (std::vector<std::vector<std::string>>{
                            {"1001", "庄", "100"}, {"1002", "闲", "300"}, {"1001", "和", "100"}}));
  EXPECT_EQ(Offsets().back(), "605");
  EXPECT_EQ(poller.LastRecord().update_id, 605);

  // Outside the window every group message, bet or chat, gets the closed refusal.
  ClearSent();
  SetDeadline(0);
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(606, "你好"))));
  poller.PollOnce();
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  auto sent = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("reply_to_message_id"), "606");
  EXPECT_EQ(sent[0].Param("text"), base::texts::kClosedRefusal);

  // A message dated exactly at the deadline is inside the window.
  ClearSent();
  const int64_t now = Now();
  SetDeadline(now);
  TextMessage at_deadline = Message(607, "庄100");
  at_deadline.date = now;
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(at_deadline)));
  poller.PollOnce();
  EXPECT_EQ(PlayRows().size(), 4u);
}

// The window on Telegram's clock, as on the webhook: a bet after the prompt is taken
// however far our clock is off; a backlog from before the prompt is logged, not answered;
// a bet after the table closed betting is answered with the closed refusal.
TEST_F(PollingTest, TheWindowFollowsTelegramsClock) {
  telegram::Poller& poller = app_->poller();
  const int64_t now = Now();
  app_->state().window.Update([now](core::BettingWindow& w) {
    w.opened_at = now + 300;  // our clock five minutes fast
    w.prompt_date = now - 1;
  });
  TextMessage backlog = Message(800, "庄100");
  backlog.date = now - 30;
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(backlog)));
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(801, "庄１００"))));
  poller.PollOnce();
  poller.PollOnce();
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(PlayRows(), (std::vector<std::vector<std::string>>{{"1001", "庄", "100"}}));
  auto sent = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("reply_to_message_id"), "801");
  EXPECT_TRUE(app_->log().Contains(
      "bet not taken (before_opening): member 1001 (Alice), game G200, message 800"));

  ClearSent();
  app_->state().window.Update([](core::BettingWindow& w) { w.closed = true; });
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(802, "闲200"))));
  poller.PollOnce();
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  sent = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("text"), base::texts::kClosedRefusal);
  EXPECT_TRUE(app_->log().Contains("bet not taken (closed): member 1001 (Alice), game G200"));
  EXPECT_EQ(app_->metrics().bets_not_taken(core::WindowPlace::kClosed), 1);
  EXPECT_EQ(app_->metrics().bets_not_taken(core::WindowPlace::kBeforeOpening), 1);
}

TEST_F(PollingTest, TheThreadLongPollsAndStopsCleanly) {
  ASSERT_TRUE(app_->services().StartPolling());
  EXPECT_TRUE(app_->poller().Active());
  EXPECT_FALSE(app_->poller().StartPolling()) << "one polling thread at a time";
  // The stand-in holds the long poll until this answer arrives.
  ASSERT_TRUE(standin_->WaitForRequests("getUpdates", 1));
  standin_->PushAnswer("getUpdates", PolledAnswer(TextUpdateJson(Message(700, "庄100"))));
  ASSERT_TRUE(standin_->WaitForRequests("sendMessage", 1, std::chrono::seconds(20)));
  EXPECT_EQ(PlayRows().size(), 1u);
  for (const auto& r : standin_->RequestsFor("getUpdates")) EXPECT_EQ(r.Param("timeout"), "1");

  app_->ShutdownServices();
  EXPECT_FALSE(app_->poller().Active());
  EXPECT_FALSE(app_->poller().Running());
}

}  // namespace
}  // namespace tablebot::testing
