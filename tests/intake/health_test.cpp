// The health and metrics listener of a whole App against a real MariaDB, a real feed
// socket and the Bot API stand-in: /healthz follows the database going away and coming
// back, and /metrics counts what a played game booked, refused and paid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "feed/feed_message.h"
#include "host/app.h"
#include "tests/intake/intake_support.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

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
  // The App on `db`, its listener on a free loopback port, Prepare()d.
  void StartApp(const base::DatabaseSettings& db) {
    ConfigRow config;
    config.wsUrl = feed_->Url();
    config.wsToken = "health-feed-token";
    ASSERT_TRUE(SeedConfig(db, config));
    settings_ = IntakeSettings(*standin_, SharedTestCerts(), db);
    settings_.behaviour.picture_dir = MakeTempDir("health-pictures");
    settings_.health.port = FreePort();
    app_ = std::make_unique<host::App>(settings_);
    app_->Prepare();
    port_ = app_->health().Port();
    ASSERT_GT(port_, 0) << "the listener runs from the start";
  }
  void Feed(const std::string& json) {
    app_->lifecycle().HandleFeedMessage(feed::DecodeFeedMessage(json));
  }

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
  EXPECT_TRUE(Has(before.body, "feed: down")) << before.body;
  EXPECT_TRUE(Has(before.body, "updates: down")) << before.body;

  ASSERT_TRUE(app_->commands().RunWord("db"));
  ASSERT_TRUE(app_->commands().RunWord("feed"));
  ASSERT_TRUE(app_->commands().RunWord("server-start"));
  const Answer up = WaitForHealth(port_, 200);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "ok\ndatabase: ok\nfeed: connected\nupdates: webhook server running\n");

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

}  // namespace
}  // namespace tablebot::testing
