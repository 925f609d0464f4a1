// The staff desk through real posts to the webhook (TLS, the real MariaDB, the Bot API
// stand-in) and through polling: only the staff in the admin chat are heard, each credit or
// debit moves once, and whatever is refused or ignored moves nothing.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <thread>

#include "host/app.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"

namespace tablebot::testing {
namespace {

using host::Command;

constexpr int64_t kAdminChat = -4242;
constexpr int64_t kStaff = 7001;
constexpr const char* kGame = "G100";

class StaffDeskTest : public ::testing::Test {
 protected:
  void StartApp(bool webhook = true) {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    standin_ = StartedStandin(certs);
    ASSERT_NE(standin_, nullptr);
    db_ = FreshDatabase("staff_desk");
    ASSERT_TRUE(SeedConfig(db_, ConfigRow{}));
    ASSERT_TRUE(SeedMember(db_, "1001", "1000"));
    ASSERT_TRUE(SeedMember(db_, "1002", "1000"));
    settings_ = IntakeSettings(*standin_, certs, db_);
    settings_.admin.chat_ids = {std::to_string(kAdminChat)};
    settings_.admin.user_ids = {std::to_string(kStaff)};
    app_ = std::make_unique<host::App>(settings_);
    ASSERT_TRUE(app_->Prepare().ok());
    ASSERT_TRUE(app_->commands().Run(Command::kDatabase));
    app_->bets().SetSideLimit(50000);
    app_->state().config.Update([](base::TableConfig& c) { c.member_limit = 100000; });
    app_->state().window.Update([](core::BettingWindow& w) {
      w.game = kGame;
      w.deadline = Now() + 600;
      w.opened_at = Now() - 60;
      w.closed = false;
    });
    ASSERT_EQ(app_->catalogue().OpenGame(kGame), store::OpenOutcome::kOpened);
    // The member's last-seen name carries markup: the group's line must escape it.
    ASSERT_EQ(app_->catalogue().OpenGame("G1"), store::OpenOutcome::kOpened);
    const store::BetRecord bet{"G1", "1001", 10, "庄", 0.95, "<b>Bob</b>"};
    ASSERT_EQ(app_->catalogue().BookBets("1001", 10, {bet}, "seed").outcome,
              store::BookingOutcome::kBooked);
    if (webhook) {
      ASSERT_TRUE(app_->commands().Run(Command::kServerStart));
      client_ = MakeClient(app_->server().Port());
    }
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    if (standin_) standin_->Stop();
  }

  // An update from `from` in `chat`; `shape` changes it (forwarded, edited).
  std::string Update(int64_t chat, int64_t from, int32_t message_id, const std::string& text,
                     const std::function<void(Json::Value&)>& shape = {}) {
    TextMessage m;
    m.update_id = ++update_id_;
    m.chat_id = chat;
    m.from_id = from;
    m.message_id = message_id;
    m.date = Now();
    m.text = text;
    m.name = "Staff";
    Json::Value update;
    Json::Reader().parse(TextUpdateJson(m), update);
    if (shape) shape(update);
    return Json::FastWriter().write(update);
  }
  int64_t update_id_ = 0;

  httplib::Result Post(const std::string& body, const char* secret = kWebhookSecret) {
    httplib::Headers headers;
    if (secret != nullptr) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret);
    return client_->Post("/", headers, body, "application/json");
  }
  void PostOk(const std::string& body) {
    const auto r = Post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Every word posted so far has been answered (or dropped) once this returns.
  void Settle() {
    for (int i = 0; i < 400 && app_->staff_desk().Pending() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(app_->staff_desk().Pending(), 0u);
    ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  }

  // The texts the admin chat received, in order.
  std::vector<std::string> AdminAnswers() {
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendMessage")) {
      if (r.Param("chat_id") == std::to_string(kAdminChat)) out.push_back(r.Param("text"));
    }
    return out;
  }
  std::vector<std::string> GroupTexts() {
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendMessage")) {
      if (r.Param("chat_id") == kGroupChatId) out.push_back(r.Param("text"));
    }
    return out;
  }
  std::string Yue(const std::string& member) {
    return QueryValue(db_, "SELECT yue FROM user WHERE userid='" + member + "'");
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::DatabaseSettings db_;
  base::Settings settings_;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(StaffDeskTest, OnlyTheStaffInTheAdminChatAreHeardAndNothingElseMoves) {
  StartApp();
  const auto forwarded = [](Json::Value& u) { u["message"]["forward_date"] = 1; };
  const auto edited = [](Json::Value& u) {
    u["edited_message"] = u["message"];
    u["edited_message"]["edit_date"] = 2;
    u.removeMember("message");
  };
  const auto from_bot = [](Json::Value& u) { u["message"]["from"]["is_bot"] = true; };
  PostOk(Update(kAdminChat, 1001, 1, "上分 1001 100"));               // not staff
  PostOk(Update(kGroupChatIdNumber, kStaff, 2, "上分 1001 100"));     // staff in the group
  PostOk(Update(kAdminChat, kStaff, 3, "上分 1001 100", forwarded));  // forwarded
  PostOk(Update(kAdminChat, kStaff, 4, "上分 1001 100", edited));     // edited
  PostOk(Update(kAdminChat, kStaff, 5, "上分 1001 100", from_bot));   // a bot
  PostOk(Update(-999, kStaff, 6, "上分 1001 100"));                   // another chat
  const auto no_secret = Post(Update(kAdminChat, kStaff, 7, "上分 1001 100"), nullptr);
  ASSERT_TRUE(no_secret);
  EXPECT_EQ(no_secret->status, 401);
  // Refused with the reason: amounts, unknown and hostile member ids.
  int32_t id = 100;
  for (const char* text : {"上分 1001 -5", "上分 1001 1e9", "上分 1001 0.001", "上分 1001 100元",
                           "上分 1001 2000000", "上分 9999 100", "上分 1001' 100",
                           "上分 1001;DELETE 100", "查 <b>1</b>", "下分 1001 5000"}) {
    PostOk(Update(kAdminChat, kStaff, ++id, text));
  }
  Settle();
  EXPECT_EQ(Yue("1001"), "990.00");
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM ledger WHERE kind IN ('credit','debit')"), "0");
  const std::vector<std::string> answers = AdminAnswers();
  ASSERT_EQ(answers.size(), 10u);  // one per refused word; nothing for the ignored ones
  EXPECT_NE(answers[5].find("不存在"), std::string::npos) << answers[5];
  EXPECT_NE(answers[9].find("余额不足"), std::string::npos) << answers[9];
  EXPECT_NE(answers[9].find("990.00"), std::string::npos) << answers[9];
  // Not staff, forwarded, from a bot (the edit has no message, the other chats are not
  // admin chats): counted.
  EXPECT_EQ(app_->metrics().staff_messages_dropped(), 3);
  EXPECT_EQ(app_->RunAudit().Holds(), true);
}

TEST_F(StaffDeskTest, ARepeatedCreditMovesOnceAndTheMemberIsToldOnce) {
  StartApp();
  // Full-width digits read as ASCII.
  const std::string credit = Update(kAdminChat, kStaff, 50, "上分 1001 １００.５ 充值");
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 25; ++i) PostOk(credit);
    });
  }
  for (std::thread& t : posters) t.join();
  // The same message again under another update id, as after a restart that forgot the
  // recent deliveries: the durable once-only check answers it with the first outcome.
  PostOk(Update(kAdminChat, kStaff, 50, "上分 1001 １００.５ 充值"));
  Settle();
  EXPECT_EQ(Yue("1001"), "1090.50");
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM ledger WHERE cause='admin:-4242:50'"), "1");
  EXPECT_EQ(QueryValue(db_, "SELECT staff_id FROM staff_move WHERE cause='admin:-4242:50'"),
            std::to_string(kStaff));
  // A delivery Telegram repeats is answered from the recent deliveries without any work
  // once the first has been answered; those racing it reach the desk and are told it was
  // done before. Either way the first answer is the credit and every later one a repeat.
  const std::vector<std::string> answers = AdminAnswers();
  ASSERT_GE(answers.size(), 2u);
  ASSERT_LE(answers.size(), 101u);
  EXPECT_NE(answers[0].find("上分成功"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("1090.50"), std::string::npos) << answers[0];
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_NE(answers[i].find("已处理过"), std::string::npos) << answers[i];
  }
  const std::vector<std::string> group = GroupTexts();
  ASSERT_EQ(group.size(), 1u);
  EXPECT_NE(group[0].find("&lt;b&gt;Bob&lt;/b&gt;"), std::string::npos) << group[0];
  EXPECT_NE(group[0].find("tg://user?id=1001"), std::string::npos) << group[0];
  bool logged = false;
  for (const auto& line : app_->log().Lines()) {
    logged = logged || (line.find("staff 7001") != std::string::npos &&
                        line.find("admin:-4242:50") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(app_->RunAudit().Holds());
}

TEST_F(StaffDeskTest, CreditsAndDebitsRacingMembersBetsLeaveTheMoneyExact) {
  StartApp();
  std::thread staff([&] {
    for (int i = 0; i < 20; ++i) {
      PostOk(Update(kAdminChat, kStaff, 200 + i, i % 2 ? "下分 1002 30" : "上分 1002 50"));
    }
  });
  std::thread member([&] {
    for (int i = 0; i < 20; ++i) {
      TextMessage m;
      m.update_id = 10000 + i;
      m.from_id = 1002;
      m.message_id = 300 + i;
      m.date = Now();
      m.text = "庄100";
      PostOk(TextUpdateJson(m));
    }
  });
  staff.join();
  member.join();
  Settle();
  for (int i = 0; i < 200 && app_->handoff().Pending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  const std::string staked =
      QueryValue(db_, "SELECT COALESCE(SUM(jine), 0) FROM play WHERE userid='1002'");
  EXPECT_GT(std::stod(staked), 0.0) << "no bet was booked beside the staff's moves";
  // A debit may meet a balance the bets have drawn down: it is refused, and moves nothing.
  const std::string staff_moved =
      QueryValue(db_,
                 "SELECT COALESCE(SUM(IF(kind='credit', amount, -amount)), 0) FROM staff_move "
                 "WHERE userid='1002' AND outcome='done'");
  EXPECT_EQ(QueryValue(db_,
                       "SELECT COUNT(*) FROM staff_move WHERE userid='1002' AND "
                       "kind='credit' AND outcome='done'"),
            "10");
  EXPECT_EQ(std::stod(Yue("1002")), 1000.0 + std::stod(staff_moved) - std::stod(staked));
  EXPECT_TRUE(app_->RunAudit().Holds());
}

TEST_F(StaffDeskTest, LookupsAndReportsAnswerInTheAdminChat) {
  StartApp();
  PostOk(Update(kAdminChat, kStaff, 1, "查 1001"));
  PostOk(Update(kAdminChat, kStaff, 2, "找 Bob"));
  PostOk(Update(kAdminChat, kStaff, 3, "报表"));
  PostOk(Update(kAdminChat, kStaff, 4, "帮助"));
  PostOk(Update(kAdminChat, kStaff, 5, "大家好"));  // chat: no answer
  Settle();
  const std::vector<std::string> answers = AdminAnswers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_NE(answers[0].find("<b>Bob</b>"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("990.00"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("第G1局 庄 10 未开奖"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("1001 <b>Bob</b> 990.00"), std::string::npos) << answers[1];
  EXPECT_NE(answers[2].find("报表"), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find("上分 会员ID 金额"), std::string::npos) << answers[3];

  // The daily post: the day before's report, to every admin chat.
  app_->staff_desk().PostDailyReport(Now());
  const std::string yesterday = app_->clock().LocalDateText(
      app_->clock().DayBounds(app_->clock().LocalDateText(Now()))->first - 1);
  ASSERT_EQ(AdminAnswers().size(), 5u);
  EXPECT_NE(AdminAnswers()[4].find("【" + yesterday + " 报表】"), std::string::npos)
      << AdminAnswers()[4];
}

TEST_F(StaffDeskTest, PollingTakesTheSameWords) {
  StartApp(/*webhook=*/false);
  standin_->PushAnswer("getUpdates", PolledAnswer(Update(kAdminChat, kStaff, 9, "上分 1001 10")));
  standin_->PushAnswer("getUpdates",
                       PolledAnswer(Update(kAdminChat, 1001, 10, "上分 1001 10")));  // not staff
  app_->poller().PollOnce();
  app_->poller().PollOnce();
  Settle();
  EXPECT_EQ(Yue("1001"), "1000.00");
  EXPECT_EQ(AdminAnswers().size(), 1u);
}

}  // namespace
}  // namespace tablebot::testing
