// The health and metrics listener of a whole App against a real MariaDB, a real feed
// socket and the Bot API stand-in: /healthz follows the database, the feed and the Bot API
// going away and coming back, and /metrics counts what a played game booked, refused and
// paid, what the webhook received and what Telegram answered, in a page promtool accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "feed/feed_message.h"
#include "host/app.h"
#include "host/health.h"
#include "tests/support/feed_server.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

Answer Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// Waits (bounded) until /healthz answers `status`; the last answer either way.
Answer WaitForHealth(int port, int status) {
  Answer last;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    last = Get(port, "/healthz");
    if (last.status == status) break;
  }
  return last;
}

bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The value of the sample `series` ("name" or "name{labels}") on a metrics page; -1 when
// it is not there.
double Sample(const std::string& page, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + page).find(head);
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + head.size() - 1, nullptr);
}

// The /healthz answer at a step of a fault, for the test's output.
void Show(const char* step, const Answer& answer) {
  std::string body = answer.body;
  for (char& c : body) c = c == '\n' ? '|' : c;
  std::printf("/healthz %s: %d %s\n", step, answer.status, body.c_str());
}

// The samples of a metrics page whose names start with one of `families`, on one line.
void ShowSamples(const char* step, const std::string& page,
                 std::initializer_list<const char*> families) {
  std::string shown;
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(start, end - start);
    for (const char* family : families) {
      if (line.rfind(family, 0) == 0) shown += line + "; ";
    }
    start = end + 1;
  }
  std::printf("/metrics %s: %s\n", step, shown.c_str());
}

bool WaitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// promtool's verdict on a metrics page ("" when it accepts it), or nullopt when promtool
// is not installed.
std::optional<std::string> PromtoolComplaint(const std::string& page) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string dir = MakeTempDir("promtool");
  { std::ofstream(dir + "/page.txt", std::ios::binary) << page; }
  const int status = std::system(
      ("promtool check metrics < " + dir + "/page.txt > " + dir + "/verdict.txt 2>&1").c_str());
  std::ifstream in(dir + "/verdict.txt");
  const std::string verdict((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return status == 0 ? std::string() : "promtool: " + verdict;
}

void ExpectPromtoolAccepts(const std::string& page) {
  const std::optional<std::string> complaint = PromtoolComplaint(page);
  if (!complaint) {
    std::printf(
        "promtool is not installed: the page's format is not checked (Debian package "
        "prometheus)\n");
    return;
  }
  EXPECT_EQ(*complaint, "") << page;
}

// The health rules alone, at a fixed moment: what turns Telegram and the feed unhealthy,
// and what a quiet group must not.
TEST(HealthRulesTest, TelegramByTheFacts) {
  base::HealthSettings settings;  // silent 120 s, given up 300 s
  const int64_t now = 1'000'000;
  struct Case {
    const char* what;
    base::TelegramFacts facts;
    const char* problem;  // "" healthy
  };
  using A = base::BotApiAnswer;
  const Case cases[] = {
      {"a quiet group that never sent anything", {.started_ms = 1000}, ""},
      {"an old failure, accepted since",
       {.started_ms = 1000, .last_ok_ms = now - 1000, .last_failure_ms = now - 500'000},
       ""},
      {"accepted long ago, nothing tried since",
       {.started_ms = 1000, .last_ok_ms = now - 900'000},
       ""},
      {"a 401 after the last accepted request",
       {.started_ms = 1000,
        .last_ok_ms = now - 5000,
        .last_failure_ms = now - 10,
        .last_failure = A::kUnauthorized,
        .last_unauthorized_ms = now - 10},
       "the Bot API refuses the token (401 Unauthorized)"},
      {"a 401 before the last accepted request",
       {.started_ms = 1000, .last_ok_ms = now - 10, .last_unauthorized_ms = now - 5000},
       ""},
      {"two given up, none delivered since",
       {.started_ms = 1000,
        .last_ok_ms = now - 10,
        .last_delivered_ms = now - 60'000,
        .last_given_up_ms = now - 12'000,
        .given_up_since_delivered = 2},
       "2 group messages given up, the last 12 s ago; none delivered since"},
      {"given up, delivered since",
       {.started_ms = 1000, .last_delivered_ms = now - 1000, .last_given_up_ms = now - 2000},
       ""},
      {"given up longer ago than given_up_seconds",
       {.started_ms = 1000, .last_given_up_ms = now - 301'000, .given_up_since_delivered = 1},
       ""},
      {"failing, nothing accepted for longer than telegram_silent_seconds",
       {.started_ms = 1000,
        .last_ok_ms = now - 121'000,
        .last_failure_ms = now - 100,
        .last_failure = A::kNetwork},
       "no Bot API request accepted for 121 s; last error: network"},
      {"flood control, but accepted within telegram_silent_seconds",
       {.started_ms = 1000,
        .last_ok_ms = now - 60'000,
        .last_failure_ms = now - 100,
        .last_failure = A::kTooManyRequests},
       ""},
      {"the last request failed (5xx), accepted within telegram_silent_seconds",
       {.started_ms = 1000,
        .last_ok_ms = now - 60'000,
        .last_failure_ms = now - 100,
        .last_failure = A::kServerError},
       "no Bot API request accepted for 60 s; last error: server_error"},
      {"the getMe at start failed a second ago",
       {.started_ms = now - 1000, .last_failure_ms = now - 900, .last_failure = A::kNetwork},
       "no Bot API request accepted for 1 s; last error: network"},
      {"never accepted since the start, failing",
       {.started_ms = now - 200'000, .last_failure_ms = now - 100, .last_failure = A::kNetwork},
       "no Bot API request accepted for 200 s; last error: network"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::TelegramProblem(c.facts, now, settings), c.problem) << c.what;
  }
}

TEST(HealthRulesTest, FeedDownOnlyLongerThanTheSetting) {
  base::HealthSettings settings;
  settings.feed_down_seconds = 60;
  const int64_t now = 1'000'000;
  using F = base::FeedState;
  EXPECT_EQ(host::FeedProblem(F::kConnected, 0, now, settings), "");
  EXPECT_EQ(host::FeedProblem(F::kReconnecting, now - 60'000, now, settings), "");
  EXPECT_EQ(host::FeedProblem(F::kReconnecting, now - 61'000, now, settings),
            "lost 61 s ago and reconnecting since, longer than health.feed_down_seconds");
  EXPECT_EQ(host::FeedProblem(F::kDown, now - 5000, now, settings, {.ever_connected = false}),
            "never connected (5 s since the start)");
  EXPECT_EQ(host::FeedProblem(F::kDown, now - 7000, now, settings),
            "closed 7 s ago (run feed to connect again)");
  EXPECT_EQ(host::FeedProblem(F::kConnected, 0, now, settings, {.login_refused = true}),
            "the table refused the token at Login: check pz_info wsToken, then run feed");
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    standin_ = StartedStandin(certs);
    ASSERT_NE(standin_, nullptr);
    feed_ = std::make_unique<FeedServer>(FeedServerOptions{.token = "health-feed-token"});
    ASSERT_TRUE(feed_->listening());
  }
  void TearDown() override {
    app_.reset();
    feed_.reset();
    if (standin_) standin_->Stop();
  }
  // The App on `db`, its listener on a free loopback port, Prepare()d; `tweak` changes
  // the settings first.
  void StartApp(const base::DatabaseSettings& db,
                const std::function<void(base::Settings&)>& tweak = {}) {
    ConfigRow config;
    config.wsUrl = feed_->Url();
    config.wsToken = "health-feed-token";
    ASSERT_TRUE(SeedConfig(db, config));
    settings_ = IntakeSettings(*standin_, SharedTestCerts(), db);
    settings_.behaviour.picture_dir = MakeTempDir("health-pictures");
    settings_.health.port = tablebot::testing::UnusedLoopbackPort();
    if (tweak) tweak(settings_);
    app_ = std::make_unique<host::App>(settings_);
    const base::Status prepared = app_->Prepare();
    ASSERT_TRUE(prepared) << prepared.error().reason;
    port_ = app_->health().Port();
    ASSERT_GT(port_, 0) << "the listener runs from the start";
  }
  void Feed(const std::string& json) {
    app_->lifecycle().HandleFeedMessage(feed::DecodeFeedMessage(json));
  }
  void RunServices() {
    ASSERT_TRUE(app_->commands().RunWord("db"));
    ASSERT_TRUE(app_->commands().RunWord("feed"));
    ASSERT_TRUE(app_->commands().RunWord("server-start"));
  }
  // Opens betting on `game` for two minutes, as the table's Betting message does.
  void OpenBetting(const std::string& game) {
    app_->state().skip_video_wait = true;
    Feed(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":")" + game +
         R"(","stopTime":)" + std::to_string((Now() + 120) * 1000) + "}}");
    ASSERT_EQ(app_->state().window.Get()->game, game);
  }
  // Posts an update to the webhook as Telegram does (with the secret unless told).
  int PostUpdate(const std::string& body, const char* secret = kWebhookSecret) {
    auto client = MakeClient(app_->server().Port());
    httplib::Headers headers;
    if (secret != nullptr) headers.emplace("X-Telegram-Bot-Api-Secret-Token", secret);
    auto r = client->Post("/", headers, body, "application/json");
    return r ? r->status : 0;
  }
  // A member's bet typed into the group now.
  void PostBet(int message_id, const std::string& text = "庄100") {
    TextMessage m;
    m.update_id = message_id;
    m.message_id = message_id;
    m.date = Now() + 1;
    m.text = text;
    ASSERT_EQ(PostUpdate(TextUpdateJson(m)), 200);
  }
  const base::DeliveryMetrics& delivery() { return app_->metrics().delivery(); }

  std::unique_ptr<BotApiStandin> standin_;
  std::unique_ptr<FeedServer> feed_;
  base::Settings settings_;
  std::unique_ptr<host::App> app_;
  int port_ = 0;
};

TEST_F(HealthTest, UnhealthyUntilEveryPartRunsAndWhileTheDatabaseIsDown) {
  PrivateDatabaseServer server;
  ASSERT_TRUE(server.ok());
  StartApp(server.FreshDatabase("health"));

  Answer before = Get(port_, "/healthz");
  EXPECT_EQ(before.status, 503);
  EXPECT_TRUE(Has(before.body, "database: down (not connected)")) << before.body;
  EXPECT_TRUE(Has(before.body, "feed: down (never connected (")) << before.body;
  EXPECT_TRUE(Has(before.body, "updates: down")) << before.body;

  ASSERT_TRUE(app_->commands().RunWord("db"));
  ASSERT_TRUE(app_->commands().RunWord("feed"));
  ASSERT_TRUE(app_->commands().RunWord("server-start"));
  const Answer up = WaitForHealth(port_, 200);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body,
            "ok\ndatabase: ok\nfeed: connected\nupdates: webhook server running\ntelegram: ok\n");

  ASSERT_TRUE(server.Down());
  const Answer down = WaitForHealth(port_, 503);
  ASSERT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(Has(down.body, "database: down (does not answer)")) << down.body;
  EXPECT_TRUE(Has(down.body, "feed: connected")) << "only the database is named: " << down.body;

  ASSERT_TRUE(server.Up());
  EXPECT_EQ(WaitForHealth(port_, 200).status, 200) << "the pool reconnects by itself";

  // Only GET, only the two paths; the webhook's own server answers none of them.
  EXPECT_EQ(Get(port_, "/").status, 404);
  httplib::Client client("127.0.0.1", port_);
  auto posted = client.Post("/healthz", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

TEST_F(HealthTest, MetricsCountAPlayedGame) {
  const base::DatabaseSettings db = FreshDatabase("metrics");
  StartApp(db);
  ASSERT_TRUE(app_->LoadConfiguration());
  ASSERT_TRUE(SeedMember(db, "m1", "1000"));
  ASSERT_TRUE(SeedMember(db, "m2", "50"));

  app_->state().skip_video_wait = true;
  const int64_t stop_ms = (Now() + 60) * 1000;
  Feed(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":"M1","stopTime":)" +
       std::to_string(stop_ms) + "}}");
  ASSERT_EQ(app_->state().window.Get()->game, "M1");

  auto bet = [&](const std::string& member, const std::string& text, int message) {
    app_->bets().HandleBetMessage({text, member, std::to_string(message), "name " + member, "M1"});
  };
  bet("m1", "庄100", 1);  // booked
  bet("m1", "和100", 2);  // booked
  bet("m2", "闲100", 3);  // refused: the balance is 50
  bet("m2", "庄5", 4);    // refused: below the minimum stake
  Feed(R"({"action":"Result","data":{"rId":"M1","tId":7,"result":"1"}})");

  const Answer metrics = Get(port_, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* line : {
           "tablebot_bets_booked_total 2\n",
           "tablebot_bets_refused_total{reason=\"balance\"} 1\n",
           "tablebot_bets_refused_total{reason=\"min_stake\"} 1\n",
           "tablebot_bets_refused_total{reason=\"side_limit\"} 0\n",
           "tablebot_stakes_booked_total 200\n",
           "tablebot_bets_paid_total 1\n",
           "tablebot_payouts_total 195\n",  // 100 back and 95 at 0.95
           "tablebot_games_settled_total 1\n",
           "# TYPE tablebot_outbound_queue_depth gauge\n",
           "tablebot_telegram_429_total 0\n",
           "tablebot_feed_reconnects_total 0\n",
           "tablebot_database_errors_total 0\n",
       }) {
    EXPECT_TRUE(Has(metrics.body, line)) << line << "\n" << metrics.body;
  }

  // The log tells the same story, one line per bet and one for the settlement.
  EXPECT_TRUE(app_->log().Contains("bet booked: member m1 (name m1), game M1, 庄100, total 100"));
  EXPECT_TRUE(app_->log().Contains("bet refused (balance): member m2 (name m2), game M1, 闲100"));
  EXPECT_TRUE(
      app_->log().Contains("bet refused (min_stake): member m2 (name m2), game M1, \"庄5\""));
  EXPECT_TRUE(app_->log().Contains("settlement: game M1 (1): 1 bets paid, 195 credited"));
}

TEST_F(HealthTest, TelegramRevokedOrUnreachableIsUnhealthyUntilMessagesGetThroughAgain) {
  const base::DatabaseSettings db = FreshDatabase("telegram_health");
  StartApp(db, [](base::Settings& s) {
    s.health.telegram_silent_seconds = 2;  // getMe every 0.5 s while nothing is accepted
    s.behaviour.retry_pause_ms = 20;
  });
  ASSERT_TRUE(SeedMember(db, "1001", "100000"));
  RunServices();
  ASSERT_EQ(WaitForHealth(port_, 200).status, 200);
  OpenBetting("T1");
  PostBet(11);
  ASSERT_TRUE(WaitUntil([&] { return delivery().bets_timed_to_confirmation() == 1; }));
  const Answer healthy = Get(port_, "/healthz");
  Show("healthy, before the faults", healthy);
  EXPECT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_TRUE(Has(healthy.body, "telegram: ok")) << healthy.body;
  const std::string before = Get(port_, "/metrics").body;
  const std::initializer_list<const char*> telegram_families = {
      "tablebot_bot_api_errors_total", "tablebot_messages_given_up_total",
      "tablebot_messages_delivered_total"};
  ShowSamples("healthy, before the faults", before, telegram_families);

  // The token is revoked: every request answers 401, and the next confirmation is lost.
  standin_->SetResponder([](const RecordedRequest&) {
    return StandinAnswer{401, BotApiStandin::ErrorJson(401, "Unauthorized")};
  });
  PostBet(12);
  Answer down = WaitForHealth(port_, 503);
  Show("token revoked (401)", down);
  ASSERT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(Has(down.body, "telegram: down (the Bot API refuses the token (401 Unauthorized))"))
      << down.body;
  EXPECT_TRUE(Has(down.body, "database: ok\nfeed: connected\n")) << "only Telegram: " << down.body;
  ASSERT_TRUE(WaitUntil([&] { return delivery().messages_given_up() == 1; }));
  const std::string revoked = Get(port_, "/metrics").body;
  ShowSamples("token revoked (401)", revoked, telegram_families);
  EXPECT_GE(Sample(revoked, "tablebot_bot_api_errors_total{kind=\"unauthorized\"}") -
                Sample(before, "tablebot_bot_api_errors_total{kind=\"unauthorized\"}"),
            1)
      << revoked;
  EXPECT_EQ(Sample(revoked, "tablebot_messages_given_up_total"), 1) << revoked;

  // Telegram takes the bot's messages again: the next one that gets through makes it well.
  standin_->SetResponder(nullptr);
  PostBet(13);
  Answer up = WaitForHealth(port_, 200);
  Show("a message got through again", up);
  EXPECT_EQ(up.status, 200) << up.body;

  // Telegram cannot be reached at all. Nothing is waiting to be sent: the getMe probe
  // finds it, once nothing was accepted for telegram_silent_seconds.
  BotApiStandin::Options again;
  again.cert_file = SharedTestCerts().cert_file;
  again.key_file = SharedTestCerts().key_file;
  again.port = standin_->Port();
  standin_->Stop();
  down = WaitForHealth(port_, 503);
  Show("Bot API unreachable, nothing to send", down);
  ASSERT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(Has(down.body, "telegram: down (no Bot API request accepted for ")) << down.body;
  EXPECT_TRUE(Has(down.body, "; last error: network)")) << down.body;
  // A confirmation now is given up after its attempts, and says so.
  PostBet(14);
  ASSERT_TRUE(WaitUntil([&] { return delivery().messages_given_up() == 2; }));
  down = Get(port_, "/healthz");
  Show("Bot API unreachable, a confirmation given up", down);
  EXPECT_TRUE(Has(down.body, "telegram: down (1 group message given up, the last ")) << down.body;
  const std::string unreachable = Get(port_, "/metrics").body;
  ShowSamples("Bot API unreachable", unreachable, telegram_families);
  EXPECT_GE(Sample(unreachable, "tablebot_bot_api_errors_total{kind=\"network\"}"), 1)
      << unreachable;

  // Back on the same address: the probe is accepted, the next confirmation goes through.
  standin_ = std::make_unique<BotApiStandin>(again);
  ASSERT_TRUE(standin_->Start());
  PostBet(15);
  up = WaitForHealth(port_, 200);
  Show("Bot API back", up);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(Has(up.body, "telegram: ok")) << up.body;
}

TEST_F(HealthTest, FeedDownLongerThanTheSettingIsUnhealthyUntilItIsBack) {
  const base::DatabaseSettings db = FreshDatabase("feed_health");
  StartApp(db, [](base::Settings& s) {
    s.health.feed_down_seconds = 1;
    s.behaviour.feed_reconnect_max_seconds = 1;
  });
  RunServices();
  ASSERT_EQ(WaitForHealth(port_, 200).status, 200);

  const uint16_t feed_port = feed_->port();
  feed_.reset();  // the table's server goes away; the client keeps trying
  const Answer down = WaitForHealth(port_, 503);
  Show("feed away longer than feed_down_seconds", down);
  ASSERT_EQ(down.status, 503) << down.body;
  EXPECT_TRUE(Has(down.body, "feed: down (lost ")) << down.body;
  EXPECT_TRUE(Has(down.body, "longer than health.feed_down_seconds)")) << down.body;
  EXPECT_TRUE(Has(down.body, "telegram: ok")) << "only the feed: " << down.body;
  const std::string away = Get(port_, "/metrics").body;
  ShowSamples("feed away", away, {"tablebot_feed_down_seconds", "tablebot_feed_connected"});
  EXPECT_GE(Sample(away, "tablebot_feed_down_seconds"), 1);

  feed_ = std::make_unique<FeedServer>(
      FeedServerOptions{.token = "health-feed-token", .port = feed_port});
  ASSERT_TRUE(feed_->listening());
  const Answer up = WaitForHealth(port_, 200);
  Show("feed back", up);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(Has(up.body, "feed: connected")) << up.body;
  const std::string back = Get(port_, "/metrics").body;
  ShowSamples("feed back", back, {"tablebot_feed_down_seconds", "tablebot_feed_connected"});
  EXPECT_EQ(Sample(back, "tablebot_feed_down_seconds"), 0);
}

TEST_F(HealthTest, MetricsPageCountsWebhookOutcomesLatenciesAndTheProcess) {
  const base::DatabaseSettings db = FreshDatabase("metrics_page");
  StartApp(db);
  ASSERT_TRUE(SeedMember(db, "1001", "100000"));
  RunServices();
  OpenBetting("W1");
  const std::string before = Get(port_, "/metrics").body;
  ExpectPromtoolAccepts(before);

  PostBet(21);  // bet
  TextMessage chat;
  chat.update_id = chat.message_id = 22;
  chat.date = Now() + 1;
  chat.text = "今天运气不错";                        // no bet token at its start
  EXPECT_EQ(PostUpdate(TextUpdateJson(chat)), 200);  // chat_ignored
  TextMessage elsewhere = chat;
  elsewhere.update_id = 23;
  elsewhere.chat_id = -1009999;
  EXPECT_EQ(PostUpdate(TextUpdateJson(elsewhere)), 200);  // other_chat
  TextMessage late = chat;
  late.update_id = 24;
  late.text = "庄100";
  late.date = Now() - 3600;                          // typed before the window opened
  EXPECT_EQ(PostUpdate(TextUpdateJson(late)), 200);  // bet_not_taken
  EXPECT_EQ(PostUpdate(CallbackUpdateJson(25, 1001, "CXYE")), 200);    // button
  EXPECT_EQ(PostUpdate(TextUpdateJson(chat), "not-the-secret"), 401);  // forged
  EXPECT_EQ(PostUpdate("{\"not\":\"an update\"}"), 200);               // malformed
  auto client = MakeClient(app_->server().Port());
  auto video = client->Get("/videoisok");  // from 127.0.0.1, allowed by default
  ASSERT_TRUE(video);
  EXPECT_EQ(video->body, "ok");
  ASSERT_TRUE(client->Get("/robots.txt"));  // other_get
  ASSERT_TRUE(WaitUntil([&] { return delivery().bets_timed_to_confirmation() == 1; }));

  const std::string after = Get(port_, "/metrics").body;
  ShowSamples("after one of each request", after,
              {"tablebot_webhook_requests_total", "tablebot_bet_booking_seconds_count",
               "tablebot_bet_confirmation_seconds_count", "tablebot_build_info", "process_"});
  for (const char* outcome : {"bet", "chat_ignored", "other_chat", "bet_not_taken", "button",
                              "forged", "malformed", "video_signal", "other_get"}) {
    const std::string series =
        std::string("tablebot_webhook_requests_total{outcome=\"") + outcome + "\"}";
    EXPECT_EQ(Sample(after, series) - Sample(before, series), 1) << series << "\n" << after;
  }
  EXPECT_EQ(Sample(after, "tablebot_webhook_requests_total{outcome=\"video_signal_refused\"}"), 0);
  EXPECT_EQ(Sample(after, "tablebot_bet_booking_seconds_count"), 1) << after;
  EXPECT_EQ(Sample(after, "tablebot_bet_booking_seconds_bucket{le=\"+Inf\"}"), 1) << after;
  EXPECT_EQ(Sample(after, "tablebot_bet_confirmation_seconds_count"), 1) << after;
  EXPECT_GT(Sample(after, "tablebot_bet_confirmation_seconds_sum"), 0) << after;
  EXPECT_GT(Sample(after, "tablebot_bot_api_answers_total"),
            Sample(before, "tablebot_bot_api_answers_total"));
  EXPECT_GE(Sample(after, "tablebot_messages_delivered_total"), 1);
  EXPECT_EQ(Sample(after, "tablebot_messages_given_up_total"), 0);
  for (const char* kind :
       {"network", "too_many_requests", "unauthorized", "refused", "server_error"}) {
    EXPECT_EQ(Sample(after, std::string("tablebot_bot_api_errors_total{kind=\"") + kind + "\"}"), 0)
        << kind;
  }

  // The version --version prints, and this process as the kernel sees it.
  EXPECT_TRUE(Has(after, "\ntablebot_build_info{version=\"")) << after;
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Sample(after, "process_virtual_memory_bytes"),
            Sample(after, "process_resident_memory_bytes"));
  EXPECT_GT(Sample(after, "process_cpu_seconds_total"), 0);
  EXPECT_GT(Sample(after, "process_open_fds"), 3);
  EXPECT_GT(Sample(after, "process_max_fds"), Sample(after, "process_open_fds"));
  const double started = Sample(after, "process_start_time_seconds");
  EXPECT_GT(started, static_cast<double>(Now() - 3600));
  EXPECT_LE(started, static_cast<double>(Now() + 1));
  ExpectPromtoolAccepts(after);
}

}  // namespace
}  // namespace tablebot::testing
