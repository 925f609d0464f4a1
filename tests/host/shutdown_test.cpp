// The real tablebot binary, headless with a live table feed and its webhook server, shut
// down by SIGTERM while the Bot API stops answering in the ways a network fails: it
// accepts and never answers, it goes silent on a connection kept from an earlier request,
// it never accepts at all, and a button press waits on it. Each time the program ends
// within its shutdown limit, and the messages it could not send are logged. The measured
// time is printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app.h"
#include "tests/support/child_process.h"
#include "tests/support/feed_server.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

// Generous beside the program's own limit of a few seconds: a loaded machine must not
// fail it, a shutdown that waits for a network time-out (tens of seconds) must.
constexpr auto kExitBound = std::chrono::seconds(8);

enum class Fault {
  kAcceptsNeverAnswers,
  kButtonPressInFlight,
  kKeptConnectionSilent,
  kNeverAccepts
};

struct Case {
  const char* name;
  Fault fault;
};

// Holds every request it is given until the test ends: a Bot API that went silent. (The
// stand-in records a request only once answered, so the held ones are counted here.)
class Blackhole {
 public:
  ~Blackhole() { Release(); }
  void Hold(const std::string& api_method) {
    std::unique_lock lock(mutex_);
    held_.push_back(api_method);
    released_changed_.notify_all();
    released_changed_.wait(lock, [this] { return released_; });
  }
  // True once `n` requests of `api_method` are held, within `limit`.
  bool WaitForHeld(const std::string& api_method, size_t n,
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return released_changed_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(held_.begin(), held_.end(), api_method)) >= n;
    });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::vector<std::string> held_;
};

// A listening socket on loopback that never accepts: connects complete in the kernel's
// backlog, and nothing is ever read or answered.
class NeverAccepting {
 public:
  NeverAccepting() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~NeverAccepting() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ShutdownTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownTest, SigtermEndsTheProgramWithinItsLimitWhateverTheBotApiDoes) {
  const Fault fault = GetParam().fault;
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  FeedServer table(FeedServerOptions{.token = "shutdown-token"});
  ASSERT_TRUE(table.listening());
  base::DatabaseSettings db = FreshDatabase("intake_shutdown");
  ASSERT_TRUE(SeedConfig(db, ConfigRow{.wsUrl = table.Url(), .wsToken = "shutdown-token"}));

  BotApiStandin::Options options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  options.keep_alive = fault == Fault::kKeptConnectionSilent;
  BotApiStandin standin(options);
  ASSERT_TRUE(standin.Start());
  NeverAccepting never;
  ASSERT_GT(never.port(), 0);
  Blackhole blackhole;
  std::atomic<int> messages_answered{0};
  standin.SetResponder([&](const RecordedRequest& r) -> std::optional<StandinAnswer> {
    if (r.api_method == "getMe") return std::nullopt;
    // On a kept connection: the betting prompt is answered, then the connection goes silent.
    if (r.api_method == "sendMessage" && fault == Fault::kKeptConnectionSilent &&
        messages_answered.fetch_add(1) == 0) {
      return std::nullopt;
    }
    blackhole.Hold(r.api_method);
    return StandinAnswer{200, BotApiStandin::OkJson()};
  });

  const int port = tablebot::testing::UnusedLoopbackPort();
  const std::string api = fault == Fault::kNeverAccepts
                              ? "https://127.0.0.1:" + std::to_string(never.port())
                              : standin.BaseUrl();
  const std::string dir = MakeTempDir("shutdown");
  std::ofstream(dir + "/empty.toml").close();
  ChildProcess child({TABLEBOT_BINARY, "--headless", "--config", dir + "/empty.toml", "--run",
                      "db,feed,server-start"},
                     {
                         {"TABLEBOT_DATABASE_HOST", db.host},
                         {"TABLEBOT_DATABASE_PORT", std::to_string(db.port)},
                         {"TABLEBOT_DATABASE_SOCKET", db.socket},
                         {"TABLEBOT_DATABASE_USER", db.user},
                         {"TABLEBOT_DATABASE_PASSWORD", db.password},
                         {"TABLEBOT_DATABASE_NAME", db.name},
                         {"TABLEBOT_TELEGRAM_TOKEN", standin.Token()},
                         {"TABLEBOT_TELEGRAM_API_BASE_URL", api},
                         {"TABLEBOT_TELEGRAM_CA_FILE", certs.ca_file},
                         {"TABLEBOT_TELEGRAM_GROUP_CHAT_ID", std::string(kGroupChatId)},
                         {"TABLEBOT_WEBHOOK_LISTEN_ADDRESS", "127.0.0.1"},
                         {"TABLEBOT_WEBHOOK_PORT", std::to_string(port)},
                         {"TABLEBOT_WEBHOOK_CERT_FILE", certs.cert_file},
                         {"TABLEBOT_WEBHOOK_KEY_FILE", certs.key_file},
                         {"TABLEBOT_WEBHOOK_SECRET_TOKEN", std::string(kWebhookSecret)},
                     });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(table.WaitForAccepted(1, std::chrono::seconds(30))) << child.output();

  // The moment the signal comes: a request is waiting on the silent side.
  switch (fault) {
    case Fault::kAcceptsNeverAnswers:
    case Fault::kKeptConnectionSilent: {
      ASSERT_TRUE(child.WaitFor("webhook server listening")) << child.output();
      // Betting opens: the prompt, the announcement and the video go to the group.
      const long long stop_ms = (static_cast<long long>(Now()) + 60) * 1000;
      table.Send(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":"S1","stopTime":)" +
                 std::to_string(stop_ms) + "}}");
      if (fault == Fault::kKeptConnectionSilent) {
        ASSERT_TRUE(standin.WaitForRequests("sendMessage", 1)) << child.output();
      }
      ASSERT_TRUE(blackhole.WaitForHeld("sendMessage", 1)) << child.output();
      break;
    }
    case Fault::kButtonPressInFlight: {
      ASSERT_TRUE(child.WaitFor("webhook server listening")) << child.output();
      auto client = MakeClient(port);
      httplib::Headers headers{{"X-Telegram-Bot-Api-Secret-Token", kWebhookSecret}};
      auto posted =
          client->Post("/", headers, CallbackUpdateJson(7, 1001, "CXYE"), "application/json");
      ASSERT_TRUE(posted);
      ASSERT_TRUE(blackhole.WaitForHeld("getChatMember", 1)) << child.output();
      break;
    }
    case Fault::kNeverAccepts:
      // The server command's getMe, on the operator's own thread, waits on the silent
      // socket (the server itself is already listening).
      ASSERT_TRUE(child.WaitFor("webhook server listening")) << child.output();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      break;
  }
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  const int status = child.Wait(std::chrono::seconds(90));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::printf("[ figure ] %s: SIGTERM to exit %.2f s\n", GetParam().name, seconds);
  blackhole.Release();

  EXPECT_EQ(status, 0) << child.output();
  EXPECT_LT(seconds, std::chrono::duration<double>(kExitBound).count()) << child.output();
  if (fault == Fault::kAcceptsNeverAnswers || fault == Fault::kKeptConnectionSilent) {
    // The table's messages that could not go out are named in the log, not lost in silence.
    EXPECT_NE(child.output().find("outbound: gave up the announcement of game S1"),
              std::string::npos)
        << child.output();
  }
}

INSTANTIATE_TEST_SUITE_P(BotApiFaults, ShutdownTest,
                         ::testing::Values(Case{"AcceptsNeverAnswers", Fault::kAcceptsNeverAnswers},
                                           Case{"ButtonPressInFlight", Fault::kButtonPressInFlight},
                                           Case{"KeptConnectionSilent",
                                                Fault::kKeptConnectionSilent},
                                           Case{"NeverAccepts", Fault::kNeverAccepts}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two callers at once (the window's close and a signal, say): whichever comes second waits
// for the first, so that neither returns while a thread still runs. The group's message held
// by a silent Bot API keeps the first busy for most of the shutdown limit.
TEST(ShutdownServices, ASecondCallerWaitsForTheFirst) {
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  std::unique_ptr<BotApiStandin> standin = StartedStandin(certs);
  ASSERT_NE(standin, nullptr);
  Blackhole blackhole;
  standin->SetResponder([&](const RecordedRequest& r) -> std::optional<StandinAnswer> {
    if (r.api_method == "sendMessage") blackhole.Hold(r.api_method);
    return std::nullopt;
  });
  const base::DatabaseSettings db = FreshDatabase("second-stop");
  ASSERT_TRUE(SeedConfig(db, ConfigRow{}));
  host::App app(IntakeSettings(*standin, certs, db));
  ASSERT_TRUE(app.Prepare().ok());
  ASSERT_TRUE(app.LoadConfiguration());
  app.outbound().Enqueue(telegram::OutboundMessage{
      .kind = telegram::OutboundKind::kAnnouncement,
      .send = [](telegram::BotApi& bot) { return bot.SendGroupAnnouncement("held"); }});
  ASSERT_TRUE(blackhole.WaitForHeld("sendMessage", 1));

  // Once a caller is back, the pool is closed: nothing can write a row any more.
  auto stop_and_check = [&app] {
    app.ShutdownServices();
    return app.catalogue().OpenGame("AFTER") == store::OpenOutcome::kFailed;
  };
  std::atomic<bool> first_saw_everything_stopped{false};
  std::jthread first([&] { first_saw_everything_stopped = stop_and_check(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(stop_and_check()) << "the second caller returned while the first was stopping";
  first.join();
  EXPECT_TRUE(first_saw_everything_stopped.load());
  blackhole.Release();
  standin->Stop();
}

}  // namespace
}  // namespace tablebot::testing
