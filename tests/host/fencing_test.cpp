// Two real instances for one group: the holder is frozen (SIGSTOP) past its lease, a second
// instance takes the lease over and serves, and the first is resumed (SIGCONT). The first
// must stop by itself with the lease-lost status, having booked nothing and sent nothing
// after the takeover; the second serves on, and the audit holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/feed_server.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using Env = std::map<std::string, std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kLeaseSeconds = 3;
constexpr const char* kFeedToken = "fencing-feed-token-5521";
constexpr const char* kMember = "7001";

template <typename Done>
bool Eventually(Done done, milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// One instance's settings: the shared database and feed, its own Bot API stand-in (so what
// each instance sends is told apart) and its own webhook port.
struct Instance {
  std::unique_ptr<BotApiStandin> standin;
  int port = 0;
  Env env;
};

class FencingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error;
    ASSERT_TRUE(table_.listening());
    db_ = FreshDatabase("fencing_process");
    ConfigRow row;
    row.wsUrl = table_.Url();
    row.wsToken = kFeedToken;
    ASSERT_TRUE(SeedConfig(db_, row));
    dir_ = MakeTempDir("fencing");
    config_ = dir_ + "/tablebot.toml";
    std::ofstream(config_).close();
    ::chmod(config_.c_str(), 0600);
  }

  Instance MakeInstance() {
    Instance i;
    i.standin = StartedStandin(certs_);
    i.port = tablebot::testing::UnusedLoopbackPort();
    i.env = {
        {"TABLEBOT_DATABASE_HOST", db_.host},
        {"TABLEBOT_DATABASE_PORT", std::to_string(db_.port)},
        {"TABLEBOT_DATABASE_SOCKET", db_.socket},
        {"TABLEBOT_DATABASE_USER", db_.user},
        {"TABLEBOT_DATABASE_PASSWORD", db_.password},
        {"TABLEBOT_DATABASE_NAME", db_.name},
        {"TABLEBOT_DATABASE_POOL_SIZE", "4"},
        {"TABLEBOT_TELEGRAM_TOKEN", i.standin->Token()},
        {"TABLEBOT_TELEGRAM_API_BASE_URL", i.standin->BaseUrl()},
        {"TABLEBOT_TELEGRAM_CA_FILE", certs_.ca_file},
        {"TABLEBOT_TELEGRAM_GROUP_CHAT_ID", kGroupChatId},
        {"TABLEBOT_TELEGRAM_BOT_USERNAME", kBotUsername},
        {"TABLEBOT_WEBHOOK_LISTEN_ADDRESS", "127.0.0.1"},
        {"TABLEBOT_WEBHOOK_PORT", std::to_string(i.port)},
        {"TABLEBOT_WEBHOOK_CERT_FILE", certs_.cert_file},
        {"TABLEBOT_WEBHOOK_KEY_FILE", certs_.key_file},
        {"TABLEBOT_WEBHOOK_SECRET_TOKEN", kWebhookSecret},
        {"TABLEBOT_BEHAVIOUR_PICTURE_DIR", dir_},
        {"TABLEBOT_BEHAVIOUR_VIDEO_WAIT_SECONDS", "0"},
        {"TABLEBOT_BEHAVIOUR_LEASE_SECONDS", std::to_string(kLeaseSeconds)},
    };
    return i;
  }

  std::unique_ptr<ChildProcess> Serve(const Instance& i) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{TABLEBOT_BINARY, "--headless", "--config", config_, "--run",
                                 "db,feed,server-start"},
        i.env);
  }

  void OpenBetting(const std::string& game) {
    const int64_t stop_ms = (Now() + 600) * 1000;
    table_.Send(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":")" + game +
                R"(","stopTime":)" + std::to_string(stop_ms) + "}}");
  }

  // A bet typed by the member, posted to one instance's webhook; the HTTP status (0 when
  // no answer came).
  static int PostBet(int port, int message_id, const std::string& text) {
    TextMessage m;
    m.update_id = message_id;
    m.message_id = message_id;
    m.from_id = std::stoll(kMember);
    // A second ahead: the window admits messages dated after its opening, in whole seconds.
    m.date = Now() + 1;
    m.text = text;
    auto client = MakeClient(port);
    client->set_connection_timeout(seconds(30));
    client->set_read_timeout(seconds(30));
    httplib::Headers headers{{"X-Telegram-Bot-Api-Secret-Token", kWebhookSecret}};
    const httplib::Result r = client->Post("/", headers, TextUpdateJson(m), "application/json");
    return r ? r->status : 0;
  }

  // What the program printed so far.
  static std::string Log(ChildProcess& program) {
    program.WaitFor("\x01never\x01", milliseconds(300));
    return program.output();
  }

  std::string Booked(int message_id) {
    return QueryValue(
        db_, "SELECT COUNT(*) FROM ledger WHERE cause=" +
                 SqlLiteral("stake:" + std::string(kMember) + ":" + std::to_string(message_id)));
  }

  const TestCerts& certs_ = SharedTestCerts();
  FeedServer table_{FeedServerOptions{
      .token = kFeedToken, .greeting = R"({"action":"Login","msg":"登录成功","data":[]})"}};
  base::DatabaseSettings db_;
  std::string dir_;
  std::string config_;
};

TEST_F(FencingTest, AFrozenHolderTakenOverStopsWhenResumedAndWritesAndSendsNothing) {
  Instance a = MakeInstance();
  Instance b = MakeInstance();
  ASSERT_TRUE(a.standin && b.standin);
  auto first = Serve(a);
  ASSERT_TRUE(first->WaitFor("start: every --run step is done")) << first->output();
  ASSERT_TRUE(first->WaitFor("(fencing number 1,")) << first->output();
  {
    // The operator's repair run beside the serving instance.
    ChildProcess add({TABLEBOT_BINARY, "--config", config_, "--repair", "member", "add", kMember,
                      "1000", "opening"},
                     a.env);
    ASSERT_EQ(add.Wait(), 0) << add.output();
  }

  OpenBetting("F1");
  ASSERT_TRUE(a.standin->WaitForRequests("sendMessage", 1, seconds(20)));
  ASSERT_EQ(PostBet(a.port, 11, "庄100"), 200);
  ASSERT_TRUE(Eventually([&] { return Booked(11) == "1"; }, seconds(20))) << Log(*first);

  // A request already on the wire when a process is frozen completes when it wakes: no
  // fence reaches into a half-written request. Freeze it between sends, once what the
  // game and the bet made it send has all arrived.
  for (size_t before = 0; before != a.standin->Count();) {
    before = a.standin->Count();
    std::this_thread::sleep_for(milliseconds(500));
  }

  // Frozen past its lease; the second instance takes the lease over and serves.
  first->Signal(SIGSTOP);
  std::this_thread::sleep_for(seconds(kLeaseSeconds + 1));
  auto second = Serve(b);
  ASSERT_TRUE(second->WaitFor("start: every --run step is done")) << second->output();
  ASSERT_TRUE(second->WaitFor("(fencing number 2,")) << second->output();
  const size_t sent_by_first = a.standin->Count();

  // What the frozen holder finds when it wakes: a new game from the feed, and a bet posted
  // to its own webhook for the game it still thinks is open.
  OpenBetting("F2");
  ASSERT_TRUE(b.standin->WaitForRequests("sendMessage", 1, seconds(20)));
  int stale_post = -1;
  std::thread post_to_first([&] { stale_post = PostBet(a.port, 12, "庄100"); });
  std::this_thread::sleep_for(milliseconds(300));  // the post waits in the frozen server

  const auto resumed = std::chrono::steady_clock::now();
  first->Signal(SIGCONT);
  const int status = first->Wait(seconds(30));
  const auto stopped_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - resumed).count();
  post_to_first.join();
  std::printf(
      "[ figure ] the stale instance exited %lld ms after SIGCONT (lease %d s, renewed "
      "every %d ms); requests it made after the takeover: %zu; its webhook answered %d\n",
      static_cast<long long>(stopped_ms), kLeaseSeconds, kLeaseSeconds * 1000 / 3,
      a.standin->Count() - sent_by_first, stale_post);
  EXPECT_EQ(status, 4) << first->output();
  EXPECT_NE(first->output().find("lease lost: the lease on group"), std::string::npos)
      << first->output();
  EXPECT_EQ(a.standin->Count(), sent_by_first) << "nothing sent after the takeover";
  EXPECT_EQ(Booked(12), "0") << "nothing booked after the takeover";

  // The second instance serves on.
  ASSERT_EQ(PostBet(b.port, 13, "闲100"), 200);
  EXPECT_TRUE(Eventually([&] { return Booked(13) == "1"; }, seconds(20))) << Log(*second);
  {
    ChildProcess audit({TABLEBOT_BINARY, "--audit", "--config", config_}, b.env);
    EXPECT_EQ(audit.Wait(), 0) << audit.output();
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->output();
}

// A standby beside the serving instance: it waits (health "standby", nothing sent), and
// when the holder is killed mid-game it takes the lease once it expires, starts every
// service and the recovery, sends the confirmation the holder owed, and books the next
// game's bets.
TEST_F(FencingTest, AStandbyTakesOverWhenTheHolderIsKilled) {
  Instance a = MakeInstance();
  Instance b = MakeInstance();
  ASSERT_TRUE(a.standin && b.standin);
  const int health_port = tablebot::testing::UnusedLoopbackPort();
  b.env["TABLEBOT_HEALTH_PORT"] = std::to_string(health_port);
  auto first = Serve(a);
  ASSERT_TRUE(first->WaitFor("start: every --run step is done")) << first->output();
  {
    ChildProcess add({TABLEBOT_BINARY, "--config", config_, "--repair", "member", "add", kMember,
                      "1000", "opening"},
                     a.env);
    ASSERT_EQ(add.Wait(), 0) << add.output();
  }
  auto standby = std::make_unique<ChildProcess>(
      std::vector<std::string>{TABLEBOT_BINARY, "--headless", "--standby", "--config", config_,
                               "--run", "db,feed,server-start"},
      b.env);
  ASSERT_TRUE(standby->WaitFor("standby: another instance serves group")) << standby->output();
  auto health = [&] {
    httplib::Client client("127.0.0.1", health_port);
    const httplib::Result r = client.Get("/healthz");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(health(), "503 standby\n");

  OpenBetting("S1");
  ASSERT_TRUE(a.standin->WaitForRequests("sendMessage", 1, seconds(20)));
  // The holder's answers to members do not get through before it dies.
  a.standin->SetResponder([](const RecordedRequest& r) -> std::optional<StandinAnswer> {
    if (!r.HasParam("reply_to_message_id")) return std::nullopt;
    return StandinAnswer{502, BotApiStandin::ErrorJson(502, "Bad Gateway")};
  });
  ASSERT_EQ(PostBet(a.port, 21, "庄100"), 200);
  ASSERT_TRUE(Eventually([&] { return Booked(21) == "1"; }, seconds(20))) << Log(*first);
  EXPECT_TRUE(b.standin->RequestsFor("sendMessage").empty()) << "a standby sends nothing";

  // The holder dies mid-game.
  const auto killed = std::chrono::steady_clock::now();
  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  ASSERT_TRUE(standby->WaitFor("start: every --run step is done", seconds(kLeaseSeconds + 20)))
      << standby->output();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(standby->output().find("standby: the lease on group"), std::string::npos);
  EXPECT_NE(standby->output().find("recovery: game S1 (open) has 1 bets"), std::string::npos)
      << standby->output();
  EXPECT_TRUE(Eventually([&] { return health().rfind("503 standby", 0) != 0; }, seconds(5)));
  // The booked bet's confirmation, owed by the dead holder, comes from the new one.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : b.standin->RequestsFor("sendMessage")) {
          if (r.Param("reply_to_message_id") == "21") return true;
        }
        return false;
      },
      seconds(10)))
      << standby->output();
  for (const auto& r : b.standin->RequestsFor("sendMessage")) {
    if (r.Param("reply_to_message_id") != "21") continue;
    EXPECT_NE(r.Param("text").find("第S1局"), std::string::npos) << r.Param("text");
    EXPECT_NE(r.Param("text").find("900"), std::string::npos) << r.Param("text");
  }

  // The owed confirmation already counts: the opening is the message after it.
  const size_t sent_before_opening = b.standin->RequestsFor("sendMessage").size();
  OpenBetting("S2");
  ASSERT_TRUE(b.standin->WaitForRequests("sendMessage", sent_before_opening + 1, seconds(20)));
  ASSERT_EQ(PostBet(b.port, 22, "闲100"), 200);
  ASSERT_TRUE(Eventually([&] { return Booked(22) == "1"; }, seconds(20))) << Log(*standby);
  const auto booked = std::chrono::steady_clock::now();
  auto ms = [&](auto to) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(to - killed).count());
  };
  std::printf(
      "[ figure ] takeover: the standby started serving %lld ms after the holder's SIGKILL "
      "(lease %d s); its first bet was booked at %lld ms (feed and webhook post included)\n",
      ms(started), kLeaseSeconds, ms(booked));
  {
    ChildProcess audit({TABLEBOT_BINARY, "--audit", "--config", config_}, b.env);
    EXPECT_EQ(audit.Wait(), 0) << audit.output();
  }
  standby->Signal(SIGTERM);
  EXPECT_EQ(standby->Wait(), 0) << standby->output();
}

}  // namespace
}  // namespace tablebot::testing
