// The webhook over real TLS: the application object with its HTTPS server, the real
// MariaDB and the Bot API stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/text_tools.h"
#include "feed/feed_message.h"
#include "host/app.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using host::Command;

constexpr const char* kGame = "G100";
constexpr int kMembers = 10;
constexpr int kBetsPerMember = 20;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class WebhookTest : public ::testing::Test {
 protected:
  void StartApp(const std::function<void(base::Settings&)>& tweak = {}) {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    standin_ = StartedStandin(certs);
    ASSERT_NE(standin_, nullptr);

    db_ = FreshDatabase("intake_webhook");
    ASSERT_TRUE(SeedConfig(db_, ConfigRow{}));
    for (int m = 0; m < kMembers; ++m) ASSERT_TRUE(SeedMember(db_, MemberId(m), "1000000"));

    settings_ = IntakeSettings(*standin_, certs, db_);
    const std::string files = MakeTempDir("intake-files");
    settings_.webhook.bundle_dir = files + "/ssl";
    settings_.webhook.static_dir = files + "/www";
    std::filesystem::create_directories(settings_.webhook.bundle_dir);
    std::filesystem::create_directories(settings_.webhook.static_dir);
    WriteFile(settings_.webhook.bundle_dir + "/hook.example_bundle.pem", kBundle);
    WriteFile(settings_.webhook.static_dir + "/hello.txt", "static hello");
    WriteFile(files + "/outside.txt", "must not be served");
    if (tweak) tweak(settings_);

    app_ = std::make_unique<host::App>(settings_);
    ASSERT_TRUE(app_->Prepare().ok());
    ASSERT_TRUE(app_->commands().Run(Command::kDatabase));
    ASSERT_FALSE(app_->commands().IsEnabled(Command::kDatabase)) << "the pool did not connect";
    app_->bets().SetSideLimit(50000);
    app_->state().config.Update([](base::TableConfig& c) { c.member_limit = 100000; });
    app_->state().window.Update([](core::BettingWindow& w) { w.game = kGame; });
    ASSERT_EQ(app_->catalogue().OpenGame(kGame), store::OpenOutcome::kOpened);
    OpenWindow();
    ASSERT_TRUE(app_->commands().Run(Command::kServerStart));
    ASSERT_TRUE(app_->server().Running());
    client_ = MakeClient(app_->server().Port());
  }

  void TearDown() override {
    client_.reset();
    app_.reset();  // shuts every service down
    if (standin_) standin_->Stop();
  }

  static std::string MemberId(int m) { return std::to_string(1001 + m); }

  void OpenWindow() {
    app_->state().window.Update([](core::BettingWindow& w) {
      w.deadline = Now() + 60;
      w.opened_at = Now() - 60;
      w.closed = false;
    });
  }

  httplib::Result Post(const std::string& body, const char* secret = kWebhookSecret) {
    httplib::Headers headers;
    if (secret != nullptr) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret);
    return client_->Post("/", headers, body, "application/json");
  }

  static void ExpectOk(const httplib::Result& r, const std::string& what) {
    ASSERT_TRUE(r) << what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->body, "ok") << what;
  }

  // A valid bet, then its confirmation: once it has arrived, every update posted before
  // it has been fully handled (the hand-off queue runs in arrival order).
  void PostSentinelAndWait() {
    TextMessage m;
    m.from_id = 1001 + kMembers - 1;
    m.message_id = sentinel_id_++;  // each sentinel its own message, or it is a redelivery
    m.date = Now();
    m.text = "闲100";
    ExpectOk(Post(TextUpdateJson(m)), "sentinel");
    ASSERT_TRUE(WaitForReplyTo(std::to_string(m.message_id)));
    // Refusals queued before the sentinel go after its confirmation.
    ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));
  }
  int32_t sentinel_id_ = 999;

  bool WaitForReplyTo(const std::string& message_id) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& r : standin_->RequestsFor("sendMessage")) {
        if (r.Param("reply_to_message_id") == message_id) return true;
      }
      standin_->WaitForRequests("sendMessage", standin_->RequestsFor("sendMessage").size() + 1,
                                std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<std::vector<std::string>> PlayRows() {
    return QueryRows(db_, "SELECT userid, fangwei, jine, ju FROM play ORDER BY id");
  }

  size_t LogLinesWith(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : app_->log().Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  static constexpr const char* kBundle =
      "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n";

  std::unique_ptr<BotApiStandin> standin_;
  base::DatabaseSettings db_;
  base::Settings settings_;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(WebhookTest, TypedBetInsideTheWindowIsBookedAndConfirmed) {
  StartApp();
  TextMessage m;
  m.message_id = 41;
  m.date = Now();
  m.text = "庄100";
  ExpectOk(Post(TextUpdateJson(m)), "bet");
  ASSERT_TRUE(WaitForReplyTo("41"));

  auto rows = PlayRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1001", "庄", "100", kGame}));
  EXPECT_EQ(QueryValue(db_, "SELECT yue FROM user WHERE userid='1001'"), "999900.00");
  EXPECT_TRUE(
      app_->log().Contains("bet received: member 1001 (Alice), message 41, game G100, \"庄100\""));
}

// An instance that lost the group's lease answers an authentic post 503, so Telegram
// delivers it again to whichever instance serves, and books nothing itself.
TEST_F(WebhookTest, APostToAnInstanceWithoutTheLeaseIsAnswered503ForRedelivery) {
  StartApp();
  app_->fence().Lose("taken over in this test");
  TextMessage m;
  m.message_id = 42;
  m.date = Now();
  m.text = "庄100";
  auto answer = Post(TextUpdateJson(m));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM play"), "0");
  EXPECT_EQ(QueryValue(db_, "SELECT yue FROM user WHERE userid='1001'"), "1000000.00");
  EXPECT_EQ(LogLinesWith("answered 503"), 1u);
}

// Telegram delivers an update again when an answer is late: it books once, answers once,
// with the hand-off on (queued) and off (on the server's threads). The deliveries after
// the first are known by their update id at once: counted, not logged, not decoded.
TEST_F(WebhookTest, AnUpdateDeliveredThreeTimesIsBookedOnce) {
  StartApp();
  for (const bool handoff : {true, false}) {
    SCOPED_TRACE(handoff ? "hand-off on" : "hand-off off");
    app_->state().switches.handoff = handoff;
    TextMessage m;
    m.update_id = handoff ? 500 : 501;
    m.message_id = handoff ? 50 : 51;
    m.date = Now();
    m.text = "庄100";
    for (int i = 0; i < 3; ++i) ExpectOk(Post(TextUpdateJson(m)), "delivery");
    PostSentinelAndWait();
  }
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM play WHERE fangwei='庄'"), "2");
  EXPECT_EQ(standin_->RequestsFor("sendMessage").size(), 4u) << "two bets, two sentinels";
  EXPECT_EQ(app_->metrics().delivery().webhook_requests(base::WebhookOutcome::kRedelivered), 4);
  EXPECT_EQ(LogLinesWith("bet received: "), 4u) << "two bets and two sentinels, once each";
  EXPECT_EQ(LogLinesWith("delivered again; nothing booked"), 0u);
  const store::AuditReport audit = app_->catalogue().Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

// Bets still in the hand-off queue when the game's Result comes: every bet is either
// booked into its game before the result is recorded, and settled with it, or refused as
// closed; none is booked into another game or lost. (A slow Bot API no longer slows the
// bookings, so how many bets are still queued at the Result depends on the machine.)
TEST_F(WebhookTest, ABacklogCrossingTheResultIsBookedOrRefusedNeverMisplaced) {
  StartApp([](base::Settings& s) {
    s.behaviour.picture_dir = MakeTempDir("backlog-pictures");
    s.behaviour.send_attempts = 1;
  });
  standin_->SetResponder([](const RecordedRequest&) -> std::optional<StandinAnswer> {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a slow Bot API
    return std::nullopt;
  });
  constexpr int kBets = 40;
  for (int i = 0; i < kBets; ++i) {
    TextMessage m;
    m.from_id = 1001 + i % kMembers;
    m.message_id = 2000 + i;
    m.date = Now();
    m.text = "庄100";
    ExpectOk(Post(TextUpdateJson(m)), "bet");
  }
  app_->lifecycle().HandleFeedMessage(feed::DecodeFeedMessage(
      std::string(R"({"action":"Result","data":{"rId":")") + kGame + R"(","result":"1"}})"));
  for (int i = 0; i < 600 && app_->handoff().Pending() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WaitForReplyTo(std::to_string(2000 + kBets - 1)));
  ASSERT_TRUE(app_->outbound().WaitIdle(std::chrono::seconds(20)));

  const int booked = std::stoi(QueryValue(db_, "SELECT COUNT(*) FROM play"));
  int confirmed = 0, refused_closed = 0;
  for (const auto& r : standin_->RequestsFor("sendMessage")) {
    const std::string text = r.Param("text");
    if (text.find("投注成功") != std::string::npos) ++confirmed;
    if (text == betting::ClosedGameRefusal(kGame)) ++refused_closed;
  }
  EXPECT_GT(booked, 0);
  EXPECT_EQ(confirmed, booked);
  EXPECT_EQ(booked + refused_closed, kBets);
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM play WHERE ju <> " + SqlLiteral(kGame)), "0");
  EXPECT_EQ(QueryValue(db_, "SELECT COUNT(*) FROM play WHERE peifu IS NULL"), "0")
      << "every bet booked before the result is paid with it";
  EXPECT_EQ(QueryValue(db_, "SELECT state FROM game WHERE ju=" + SqlLiteral(kGame)), "settled");
  const store::AuditReport audit = app_->catalogue().Audit();
  EXPECT_TRUE(audit.Holds()) << ::testing::PrintToString(audit.problems);
}

TEST_F(WebhookTest, UpdatesThatAreNoBetsInTheWindowAreAnsweredOkAndDropped) {
  StartApp();
  const int64_t now = Now();
  const int64_t opened = app_->state().window.Get()->opened_at;
  struct Case {
    const char* what;
    std::string body;
    std::function<void(core::BettingWindow&)> state = {};
  };
  auto text = [&](const std::string& t, int64_t date, int64_t chat = kGroupChatIdNumber) {
    TextMessage m;
    m.message_id = 50;
    m.date = date;
    m.text = t;
    m.chat_id = chat;
    return TextUpdateJson(m);
  };
  const std::vector<Case> cases = {
      {"another chat", text("庄100", now, -1009999999999)},
      {"callback query", CallbackUpdateJson(7, 1001, "CXYE")},
      {"no bet prefix", text("你好", now)},
      {"empty text", text("", now)},
      {"not JSON", "this is not json"},
      // Chat that starts like a bet but holds no digit, outside the window.
      {"chat after the deadline", text("hello", now + 120)},
      {"chat before the window opened", text("hello", static_cast<int64_t>(opened) - 60)},
  };
  for (const Case& c : cases) {
    OpenWindow();
    if (c.state) app_->state().window.Update(c.state);
    ExpectOk(Post(c.body), c.what);
  }
  OpenWindow();
  PostSentinelAndWait();
  auto rows = PlayRows();
  ASSERT_EQ(rows.size(), 1u) << "only the sentinel is booked";
  EXPECT_EQ(rows[0][1], "闲");
  EXPECT_EQ(standin_->RequestsFor("sendMessage").size(), 1u)
      << "nothing but the sentinel's confirmation was sent";
}

// Membership is decided on Telegram's clock: from the date Telegram gave the betting
// prompt (less a tolerance) to the table's deadline. A bet outside it is told betting is
// closed, unless it was typed before the prompt (a backlog): that one is only logged.
TEST_F(WebhookTest, BetsOutsideTheWindowAreAnsweredOrLoggedNeverDroppedInSilence) {
  StartApp();
  const int64_t now = Now();
  const base::Metrics& metrics = app_->metrics();
  struct Case {
    const char* what;
    std::string text;
    int64_t date;
    std::function<void(core::BettingWindow&)> state;
    core::WindowPlace place;  // kInside: booked
  };
  auto prompt_at = [](int64_t date) {
    return [date](core::BettingWindow& w) { w.prompt_date = date; };
  };
  const std::vector<Case> cases = {
      // Our clock five minutes fast: the window opened "later" than the bets were typed.
      {"our clock 5 min fast", "庄100", now,
       [now](core::BettingWindow& w) {
         w.opened_at = now + 300;
         w.prompt_date = now - 1;
       },
       core::WindowPlace::kInside},
      {"in the prompt's second", "庄100", now, prompt_at(now), core::WindowPlace::kInside},
      {"within the tolerance", "庄100", now - core::kPromptDateToleranceSeconds, prompt_at(now),
       core::WindowPlace::kInside},
      {"full-width", "Ｚ１００", now, prompt_at(now), core::WindowPlace::kInside},
      // No prompt date yet: our clock corrected by the lead measured at the last prompt.
      {"before the prompt's answer", "庄100", now,
       [now](core::BettingWindow& w) {
         w.opened_at = now + 300;
         w.telegram_clock_lead = -300;
       },
       core::WindowPlace::kInside},
      {"backlog", "庄100", now - 30, prompt_at(now), core::WindowPlace::kBeforeOpening},
      {"after the deadline", "庄100", now + 120, prompt_at(now), core::WindowPlace::kClosed},
      {"closed by the table", "庄100", now, [](core::BettingWindow& w) { w.closed = true; },
       core::WindowPlace::kClosed},
      {"no deadline", "庄100", now, [](core::BettingWindow& w) { w.deadline = 0; },
       core::WindowPlace::kClosed},
      {"feed down", "闲200", now,
       [](core::BettingWindow& w) {
         w.closed = true;
         w.feed_lost = true;
       },
       core::WindowPlace::kFeedDown},
  };
  int32_t message_id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWindow();
    app_->state().window.Update([](core::BettingWindow& w) {
      w.prompt_date = 0;
      w.telegram_clock_lead = 0;
      w.feed_lost = false;
    });
    app_->state().window.Update(c.state);
    standin_->Clear();
    const int64_t before = metrics.bets_not_taken(c.place);
    const size_t rows = PlayRows().size();
    TextMessage m;
    m.message_id = ++message_id;
    m.update_id = 20000 + m.message_id;
    m.date = c.date;
    m.text = c.text;
    ExpectOk(Post(TextUpdateJson(m)), c.what);
    const std::string id = std::to_string(m.message_id);
    if (c.place == core::WindowPlace::kInside) {
      ASSERT_TRUE(WaitForReplyTo(id));
      EXPECT_EQ(PlayRows().size(), rows + 1);
      continue;
    }
    OpenWindow();
    PostSentinelAndWait();
    EXPECT_EQ(PlayRows().size(), rows + 1) << "only the sentinel is booked";
    EXPECT_EQ(metrics.bets_not_taken(c.place), before + 1);
    EXPECT_EQ(LogLinesWith(std::string("bet not taken (") + core::WindowPlaceName(c.place) +
                           "): member 1001 (Alice), game " + kGame + ", message " + id),
              1u);
    std::vector<std::string> replies;
    for (const auto& r : standin_->RequestsFor("sendMessage")) {
      if (r.Param("reply_to_message_id") == id) replies.push_back(r.Param("text"));
    }
    if (c.place == core::WindowPlace::kBeforeOpening) {
      EXPECT_TRUE(replies.empty());
    } else {
      EXPECT_EQ(replies,
                std::vector<std::string>{base::UrlDecodeText(app_->texts().closed_refusal)});
    }
  }
  EXPECT_NE(
      metrics.RenderPrometheus().find("tablebot_bets_not_taken_total{reason=\"feed_down\"} 1"),
      std::string::npos);
}

TEST_F(WebhookTest, ButtonPressesAreAnsweredToThePresserAlone) {
  StartApp();
  // The server start asked Telegram who the bot is; the stand-in's bot reads everything.
  EXPECT_EQ(standin_->RequestsFor("getMe").size(), 1u);
  EXPECT_EQ(LogLinesWith("telegram: this is bot @standin_bot"), 1u);
  EXPECT_EQ(LogLinesWith("/setprivacy"), 0u);

  ExpectOk(Post(CallbackUpdateJson(7, 1001, "CXYE")), "balance button");
  std::string elsewhere = CallbackUpdateJson(8, 1002, "ZJTZ");
  elsewhere = base::ReplaceAll(elsewhere, std::to_string(kGroupChatIdNumber), "-1009999999999");
  ExpectOk(Post(elsewhere), "a button under a message of another chat");
  ASSERT_TRUE(standin_->WaitForRequests("answerCallbackQuery", 2));
  const auto answers = standin_->RequestsFor("answerCallbackQuery");
  EXPECT_EQ(answers[0].Param("callback_query_id"), "4382bfdwdsb323b2d9");
  EXPECT_EQ(answers[0].Param("text"), "余额：1000000");
  EXPECT_EQ(answers[0].Param("show_alert"), "true");
  EXPECT_EQ(answers[1].Param("text"), betting::kMembersOnlyAnswer);
  EXPECT_FALSE(answers[1].HasParam("show_alert"));
  EXPECT_EQ(standin_->RequestsFor("getChatMember").size(), 1u) << "asked for the group only";
  EXPECT_TRUE(standin_->RequestsFor("sendMessage").empty()) << "nothing goes to the group";
}

TEST_F(WebhookTest, SideEmojiAreRemovedBeforeTheHandlerSeesTheText) {
  StartApp();
  app_->state().switches.show_telegram_data = true;
  // 🔴 as Telegram escapes it, then 庄100: without the removal the text has no bet prefix.
  const std::string body =
      "{\"update_id\":5,\"message\":{\"message_id\":61,\"from\":{\"id\":1002,\"is_bot\":false,"
      "\"first_name\":\"Bob\"},\"chat\":{\"id\":" +
      std::string(kGroupChatId) + ",\"type\":\"supergroup\"},\"date\":" + std::to_string(Now()) +
      ",\"text\":\"\\ud83d\\udd34\\u5e84100 \\u2764\\ufe0f\"}}";
  ExpectOk(Post(body), "emoji bet");
  ASSERT_TRUE(WaitForReplyTo("61"));
  auto rows = PlayRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1002", "庄", "100", kGame}));

  // The data line shows the text after the removal, and the received byte count.
  std::string data_line;
  for (const auto& line : app_->log().Lines()) {
    if (line.rfind("电报数据:", 0) == 0) data_line = line;
  }
  ASSERT_FALSE(data_line.empty());
  EXPECT_EQ(data_line.find("\\ud83d"), std::string::npos);
  EXPECT_EQ(data_line.find("\\u2764"), std::string::npos);
  EXPECT_NE(data_line.find("\\u5e84100"), std::string::npos);
  EXPECT_TRUE(data_line.ends_with("----" + std::to_string(body.size()))) << data_line;
}

TEST_F(WebhookTest, ForgedPostsAreRefusedAndNeitherLoggedNorHandled) {
  StartApp();
  app_->state().switches.show_telegram_data = true;
  TextMessage m;
  m.date = Now();
  m.text = "庄100";
  const std::string wrong_same_length(std::string(kWebhookSecret).size(), 'x');
  const std::vector<std::pair<const char*, const char*>> forged = {
      {"no header", nullptr},
      {"wrong header", "guess"},
      {"wrong header of the right length", wrong_same_length.c_str()},
      {"empty header", ""},
  };
  for (const auto& [what, secret] : forged) {
    m.message_id += 1;
    auto r = Post(TextUpdateJson(m), secret);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 401) << what;
    EXPECT_NE(r->body, "ok") << what;
  }
  PostSentinelAndWait();
  EXPECT_EQ(PlayRows().size(), 1u);
  EXPECT_EQ(LogLinesWith("电报数据:"), 1u) << "only the sentinel is logged as data";
  EXPECT_EQ(LogLinesWith("secret token"), 1u) << "one refusal line per interval";
  EXPECT_FALSE(app_->log().Contains(kWebhookSecret));
}

TEST_F(WebhookTest, GetRequests) {
  StartApp([](base::Settings& s) {
    s.webhook.video_signal_key = "video-key-123";
    s.webhook.video_signal_allow = {};  // loopback not trusted: only the key counts
  });
  struct Case {
    std::string path;
    std::string body;
    std::string type_prefix;
    int video_ready;
  };
  const std::vector<Case> cases = {
      {"/videoisok", "test 数字证书 GET", "text/html", 0},
      {"/videoisok?key=wrong", "test 数字证书 GET", "text/html", 0},
      {"/updateinfo", "test 数字证书 GET", "text/html", 0},
      {"/anything/else", "test 数字证书 GET", "text/html", 0},
      {"/hook.example_bundle.pem", kBundle, "application/x-pem-file", 0},
      {"/hello.txt", "static hello", "text/plain", 0},
      {"/%2e%2e/outside.txt", "test 数字证书 GET", "text/html", 0},  // never outside the root
      {"/x/videoisok?key=video-key-123", "ok", "text/html", 1},      // substring match
  };
  for (const Case& c : cases) {
    app_->state().video_ready = false;
    auto r = client_->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type_prefix, 0), 0u)
        << c.path << ": " << r->get_header_value("Content-Type");
    EXPECT_EQ(r->get_header_value("Server"), "duz") << c.path;
    EXPECT_EQ(app_->state().video_ready.load(), c.video_ready != 0) << c.path;
  }
  // A refused live-video signal is named with its address, once per interval.
  EXPECT_EQ(LogLinesWith("/videoisok refused"), 1u);
  EXPECT_EQ(LogLinesWith("/videoisok refused"), LogLinesWith("from 127.0.0.1"));
  EXPECT_FALSE(app_->log().Contains("video-key-123"));
}

TEST_F(WebhookTest, VideoSignalFromAnAllowedAddressNeedsNoKey) {
  StartApp();  // default allow list: loopback
  auto r = client_->Get("/videoisok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(app_->state().video_ready.load());
}

TEST_F(WebhookTest, PostToAStaticFileIsAnsweredOkAndLogged) {
  StartApp();
  httplib::Headers headers{{"X-Telegram-Bot-Api-Secret-Token", kWebhookSecret}};
  auto r = client_->Post("/hello.txt", headers, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(app_->log().Contains("代表目前请求的是文件，并且文件是存在的。"));
}

// 200 bets from 10 members at once; each member posts its own bets one after another,
// so "arrival order per member" is the order of its stakes 100, 101, ...
class ConcurrentBetsTest : public WebhookTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentBetsTest, EveryBetIsBookedOnceInArrivalOrderPerMember) {
  StartApp();
  app_->state().switches.handoff = GetParam();
  const int port = app_->server().Port();
  std::vector<std::thread> members;
  std::atomic<int> answered_ok{0};
  for (int m = 0; m < kMembers; ++m) {
    members.emplace_back([&, m] {
      auto client = MakeClient(port);
      for (int k = 0; k < kBetsPerMember; ++k) {
        TextMessage msg;
        msg.update_id = 10000 + m * 100 + k;
        msg.from_id = 1001 + m;
        msg.message_id = 5000 + m * 100 + k;
        msg.name = "member" + std::to_string(m);
        msg.date = Now();
        msg.text = "庄" + std::to_string(100 + k);
        httplib::Headers headers{{"X-Telegram-Bot-Api-Secret-Token", kWebhookSecret}};
        auto r = client->Post("/", headers, TextUpdateJson(msg), "application/json");
        if (r && r->status == 200 && r->body == "ok") answered_ok.fetch_add(1);
      }
    });
  }
  for (auto& t : members) t.join();
  ASSERT_EQ(answered_ok.load(), kMembers * kBetsPerMember);
  ASSERT_TRUE(standin_->WaitForRequests("sendMessage", kMembers * kBetsPerMember,
                                        std::chrono::seconds(120)));

  auto rows = PlayRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kMembers * kBetsPerMember));
  std::map<std::string, std::vector<int>> stakes;
  for (const auto& row : rows) stakes[row[0]].push_back(std::stoi(row[2]));
  for (int m = 0; m < kMembers; ++m) {
    std::vector<int> expected;
    for (int k = 0; k < kBetsPerMember; ++k) expected.push_back(100 + k);
    EXPECT_EQ(stakes[MemberId(m)], expected) << "member " << MemberId(m);
    // Start balance − stakes booked = end balance.
    const int total = kBetsPerMember * 100 + kBetsPerMember * (kBetsPerMember - 1) / 2;
    EXPECT_EQ(QueryValue(db_, "SELECT yue FROM user WHERE userid='" + MemberId(m) + "'"),
              std::to_string(1000000 - total) + ".00");
  }
  EXPECT_EQ(standin_->RequestsFor("sendMessage").size(),
            static_cast<size_t>(kMembers * kBetsPerMember));
}

INSTANTIATE_TEST_SUITE_P(HandoffOnAndOff, ConcurrentBetsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandoffOn" : "HandoffOff"; });

TEST(HttpsServerTest, StartFailuresAreReportedAndStopIsClean) {
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  base::OperatorLog log;
  auto to_log = [&log](const std::string& line) { log.AppendLog(line); };
  platform::ServerOptions w;
  w.listen_address = "127.0.0.1";
  w.port = 0;
  w.cert_file = certs.cert_file;
  w.key_file = certs.ca_file;  // not a key
  platform::HttpsServer bad(to_log);
  EXPECT_FALSE(bad.Start(w));
  EXPECT_TRUE(log.Contains("private key"));
  EXPECT_FALSE(bad.Stop()) << "nothing was running";

  w.key_file = certs.key_file;
  platform::HttpsServer first(to_log);
  ASSERT_TRUE(first.Start(w));
  w.port = first.Port();
  platform::HttpsServer second(to_log);
  EXPECT_FALSE(second.Start(w)) << "the port is taken";
  EXPECT_TRUE(log.Contains("cannot listen on 127.0.0.1:" + std::to_string(w.port)));
  EXPECT_TRUE(first.Stop());
  EXPECT_FALSE(first.Running());
  EXPECT_FALSE(first.Stop());
  EXPECT_TRUE(second.Start(w)) << "the port is free again after a clean stop";
}

TEST(ServicesTest, ServerStartIsRefusedWithoutAWebhookSecret) {
  const TestCerts& certs = SharedTestCerts();
  base::Settings s;
  s.telegram.group_chat_id = kGroupChatId;
  s.telegram.token = "1234567890:services-test-token";
  s.webhook.listen_address = "127.0.0.1";
  s.webhook.port = 0;
  s.webhook.cert_file = certs.cert_file;
  s.webhook.key_file = certs.key_file;
  host::App app(s);
  // Through the service itself (the command would already refuse on the missing setting).
  EXPECT_FALSE(app.services().StartWebhookServer());
  EXPECT_FALSE(app.server().Running());
  EXPECT_TRUE(app.log().Contains("webhook server not started: webhook.secret_token"));
  EXPECT_FALSE(app.commands().Run(Command::kServerStart));
  EXPECT_TRUE(
      app.log().Contains("server-start refused: missing setting webhook.secret_token "
                         "(TABLEBOT_WEBHOOK_SECRET_TOKEN)"));
}

}  // namespace
}  // namespace tablebot::testing

namespace tablebot::telegram {
namespace {

// The roads word, blanks around it allowed, reaches the button sink as a typed request;
// anything else goes on to the bet intake.
TEST(RoadsRequestTest, OnlyTheWordIsPassedOn) {
  struct Sink final : ButtonSink {
    std::vector<ButtonPress> presses;
    void HandleButtonPress(const ButtonPress& press) override { presses.push_back(press); }
  } sink;
  UpdateRecord update;
  update.chat_id = -100;
  update.from_id = 42;
  for (const char* text : {"路单", " 路单 ", "路单\n"}) {
    update.text = text;
    EXPECT_TRUE(PassRoadsRequest(update, &sink)) << text;
  }
  for (const char* text : {"路单100", "庄100", "看路单", ""}) {
    update.text = text;
    EXPECT_FALSE(PassRoadsRequest(update, &sink)) << text;
  }
  ASSERT_EQ(sink.presses.size(), 3u);
  EXPECT_EQ(sink.presses[0].data, kRoadsButtonData);
  EXPECT_EQ(sink.presses[0].member_id, "42");
  EXPECT_TRUE(sink.presses[0].typed);
  EXPECT_TRUE(sink.presses[0].query_id.empty());
}

}  // namespace
}  // namespace tablebot::telegram
