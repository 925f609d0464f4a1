// Two groups behind one TLS front: the real haproxy, configured by the generator from the
// instances' settings files, ends Telegram's TLS and hands each group's path to its own
// instance's plain listener on loopback; the instances still check the path and the
// secret token of every post.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "host/front_config.h"
#include "platform/https_server.h"
#include "telegram/bet_sink.h"
#include "telegram/handoff_queue.h"
#include "telegram/webhook_command.h"
#include "telegram/webhook_intake.h"
#include "tests/support/child_process.h"
#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {
namespace {

using base::WebhookOutcome;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// Whether something takes connections on 127.0.0.1:port within a few seconds.
bool Listens(int port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether a TLS 1.2 handshake with 127.0.0.1:port succeeds offering only `ciphers`.
bool Tls12HandshakeWith(int port, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  bool done = false;
  if (SSL_CTX_set_cipher_list(ctx, ciphers) == 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      done = SSL_connect(ssl) == 1;
      SSL_free(ssl);
    }
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  return done;
}

// The posts here come from another chat: counted by the intake, never a bet.
class NoBets : public telegram::BetSink {
 public:
  void HandleBetMessage(const telegram::IncomingBet&) override {}
  void HandleRelayedBet(const telegram::IncomingBet&) override {}
  void HandleReplyBet(const telegram::IncomingBet&) override {}
  void RefuseOutsideWindow(const telegram::IncomingBet&, core::WindowPlace, bool) override {}
};

// One instance's webhook side, wired as server-start wires it: the server's head check and
// handlers are the intake's.
struct Instance {
  explicit Instance(const base::Settings& loaded)
      : settings(loaded),
        intake(settings, state, log, bets, handoff, nullptr, &metrics),
        server([](const std::string&) {}) {
    server.SetHandlers([this](const platform::WebRequest& q,
                              platform::WebResponse& r) { intake.HandleWebhookGet(q, r); },
                       [this](const platform::WebRequest& q, platform::WebResponse& r) {
                         intake.HandleWebhookPost(q, r);
                       },
                       [this](const platform::WebRequest& q, platform::WebResponse& r) {
                         return intake.CheckWebhookPostHead(q, r);
                       });
  }
  bool Start() {
    return server.Start(platform::ServerOptions{.listen_address = settings.webhook.listen_address,
                                                .port = settings.webhook.port,
                                                .tls = settings.webhook.tls != 0,
                                                .worker_threads = 2});
  }
  int64_t Count(WebhookOutcome outcome) const {
    return metrics.delivery().webhook_requests(outcome);
  }
  int64_t Total() const {
    int64_t total = 0;
    for (size_t i = 0; i < base::kWebhookOutcomeCount; ++i) {
      total += Count(static_cast<WebhookOutcome>(i));
    }
    return total;
  }

  base::Settings settings;
  base::RuntimeState state;
  base::OperatorLog log;
  NoBets bets;
  telegram::HandoffQueue handoff{[](const telegram::IncomingBet&) {}, 1};
  base::Metrics metrics;
  telegram::WebhookIntake intake;
  platform::HttpsServer server;
};

std::string WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string InstanceSettings(int port, int public_port, const std::string& path) {
  return "[telegram]\ngroup_chat_id = \"" + std::string(kGroupChatId) +
         "\"\n[webhook]\nhost_name = \"hook.example\"\ntls = 0\nlisten_address = \"127.0.0.1\"\n"
         "port = " +
         std::to_string(port) + "\npublic_port = " + std::to_string(public_port) + "\npath = \"" +
         path + "\"\nsecret_token = \"" + kWebhookSecret + "\"\n";
}

// An update from a chat that is not the group's: the intake answers it and counts it.
std::string OtherChatUpdate(int64_t update_id) {
  TextMessage m;
  m.update_id = update_id;
  m.message_id = static_cast<int32_t>(update_id);
  m.chat_id = -1009999999999;
  m.date = Now();
  m.text = "hello";
  return TextUpdateJson(m);
}

httplib::Headers WithSecret(const char* secret = kWebhookSecret) {
  httplib::Headers headers;
  if (secret != nullptr) headers.emplace(telegram::kSecretTokenHeader, secret);
  return headers;
}

TEST(WebhookFront, HaproxyEndsTlsAndEachGroupsPathReachesItsOwnInstance) {
  // As the program does: a peer that closed its end costs one failed write.
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(std::filesystem::exists(kHaproxy)) << "scripts/install-deps.sh installs haproxy";
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string dir = MakeTempDir("webhook-front");
  const int front_port = tablebot::testing::UnusedLoopbackPort();

  // Each instance from its own settings file, read by the program's loader.
  std::vector<host::FrontInstance> described;
  std::vector<std::unique_ptr<Instance>> instances;
  for (const std::string name : {"vip", "club"}) {
    const std::string file = WriteText(
        dir + "/" + name + ".toml", InstanceSettings(tablebot::testing::UnusedLoopbackPort(),
                                                     front_port, "/groups/" + name + "/updates"));
    const base::SettingsLoad load =
        base::LoadSettings(file, [](const std::string&) { return std::optional<std::string>(); });
    ASSERT_TRUE(load.ok) << load.error;
    described.push_back({file, load.settings.webhook});
    instances.push_back(std::make_unique<Instance>(load.settings));
    ASSERT_TRUE(instances.back()->Start()) << instances.back()->server.StartFailure();
  }
  Instance& vip = *instances[0];
  Instance& club = *instances[1];
  // What webhook-set registers: the front's port and the group's path.
  EXPECT_EQ(telegram::WebhookAddress(vip.settings.webhook),
            "https://hook.example:" + std::to_string(front_port) + "/groups/vip/updates");

  std::ifstream chain(certs.cert_file), key(certs.key_file);
  const std::string pem =
      WriteText(dir + "/front.pem", std::string(std::istreambuf_iterator<char>(chain), {}) +
                                        std::string(std::istreambuf_iterator<char>(key), {}));
  const host::FrontConfig config = host::HaproxyFrontConfig(described, pem);
  ASSERT_EQ(config.error, "");
  const std::string cfg = WriteText(dir + "/front.cfg", config.text);
  {
    ChildProcess check({kHaproxy, "-c", "-f", cfg}, {});
    ASSERT_EQ(check.Wait(), 0) << check.output() << config.text;
  }
  ChildProcess front({kHaproxy, "-db", "-f", cfg}, {});
  ASSERT_TRUE(front.started());
  auto client = MakeClient(front_port);
  client->set_connection_timeout(std::chrono::seconds(2));
  ASSERT_TRUE(Listens(front_port)) << front.output();
  auto first =
      client->Post("/groups/vip/updates", WithSecret(), OtherChatUpdate(1), "application/json");
  ASSERT_TRUE(first) << httplib::to_string(first.error()) << front.output();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(vip.Count(WebhookOutcome::kOtherChat), 1);
  EXPECT_EQ(club.Total(), 0);

  auto r =
      client->Post("/groups/club/updates", WithSecret(), OtherChatUpdate(2), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(club.Count(WebhookOutcome::kOtherChat), 1);
  EXPECT_EQ(vip.Total(), 1);

  // Any other path, or anything but a post, stops at the front.
  for (const std::string path :
       {"/", "/groups/vip", "/groups/vip/updates/", "/groups/vip/updates/x", "/Groups/vip/updates",
        "/groups/%76ip/updates"}) {
    r = client->Post(path, WithSecret(), OtherChatUpdate(3), "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  r = client->Get("/groups/vip/updates");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(vip.Total(), 1);
  EXPECT_EQ(club.Total(), 1);

  // The secret token still authenticates every post that passes the front.
  r = client->Post("/groups/club/updates", WithSecret(nullptr), OtherChatUpdate(4),
                   "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = client->Post("/groups/club/updates", WithSecret("wrong"), OtherChatUpdate(5),
                   "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(club.Count(WebhookOutcome::kForged), 2);
  EXPECT_EQ(club.Count(WebhookOutcome::kOtherChat), 1);

  // On loopback, past the front, an instance takes only its own path: the other group's
  // path is answered 404 and counted, with the right secret and nothing looked at.
  httplib::Client direct("127.0.0.1", vip.settings.webhook.port);
  r = direct.Post("/groups/club/updates", WithSecret(), OtherChatUpdate(6), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(vip.Count(WebhookOutcome::kWrongPath), 1);
  EXPECT_EQ(vip.Count(WebhookOutcome::kOtherChat), 1);
  r = direct.Post("/groups/vip/updates", WithSecret(), OtherChatUpdate(7), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(vip.Count(WebhookOutcome::kOtherChat), 2);

  // The front keeps the bot's own TLS policy: ECDHE with AES-GCM or ChaCha20, no CBC.
  EXPECT_TRUE(
      Tls12HandshakeWith(front_port, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(
      Tls12HandshakeWith(front_port, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"));
  EXPECT_FALSE(Tls12HandshakeWith(front_port, "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA"));

  front.Signal(SIGTERM);
  front.Wait();
}

TEST(WebhookFront, TheGeneratorRefusesWhatOneFrontCannotServe) {
  base::WebhookSettings plain;
  plain.tls = 0;
  plain.listen_address = "127.0.0.1";
  plain.port = 8001;
  plain.public_port = 443;
  plain.path = "/a";
  auto with = [&](auto change) {
    base::WebhookSettings w = plain;
    change(w);
    return w;
  };
  struct Case {
    std::vector<base::WebhookSettings> instances;
    std::string pem;
    std::string error;  // "" when a configuration is made
  };
  const std::string pem = "/etc/haproxy/tablebot.pem";
  const auto b = with([](auto& w) {
    w.path = "/b";
    w.port = 8002;
  });
  const std::vector<Case> cases = {
      {{plain, b}, pem, ""},
      {{plain, with([](auto& w) { w.listen_address = "::1"; })}, pem, "webhook.path /a is"},
      {{plain, with([](auto& w) { w.path = "/b"; })}, pem, "127.0.0.1:8001 is another"},
      {{plain, with([](auto& w) {
          w.path = "/b";
          w.port = 8002;
          w.public_port = 8443;
        })},
       pem,
       "one front listens on one port"},
      {{plain, with([](auto& w) { w.tls = 1; })}, pem, "webhook.tls is not 0"},
      {{with([](auto& w) { w.path = ""; })}, pem, "webhook.path is empty"},
      {{with([](auto& w) { w.path = "/a b"; })}, pem, "webhook.path may hold only"},
      {{with([](auto& w) { w.listen_address = "0.0.0.0"; })}, pem, "not a loopback"},
      {{plain}, "tablebot.pem", "absolute path"},
      {{plain}, "/etc/haproxy/a b.pem", "absolute path"},
      {{plain}, "/etc/haproxy/x.pem\n    bind :80", "absolute path"},
      {{plain}, "/etc/../x.pem", "absolute path"},
      {{}, pem, "no settings file"},
  };
  for (const Case& c : cases) {
    std::vector<host::FrontInstance> instances;
    for (size_t i = 0; i < c.instances.size(); ++i) {
      instances.push_back({"group" + std::to_string(i) + ".toml", c.instances[i]});
    }
    const host::FrontConfig config = host::HaproxyFrontConfig(instances, c.pem);
    if (c.error.empty()) {
      EXPECT_EQ(config.error, "");
      EXPECT_NE(config.text.find("bind :443 ssl crt " + pem + " "), std::string::npos);
      EXPECT_NE(config.text.find("server instance 127.0.0.1:8002"), std::string::npos);
    } else {
      EXPECT_NE(config.error.find(c.error), std::string::npos) << c.error << ": " << config.error;
      EXPECT_EQ(config.text, "");
    }
  }
}

// The program itself behind a front: plain HTTP on loopback without a certificate, and only
// the group's path taken, with its secret.
TEST(WebhookFront, TheProgramListensPlainOnLoopbackForItsPathOnly) {
  const std::string dir = MakeTempDir("webhook-front-run");
  const int port = tablebot::testing::UnusedLoopbackPort();
  const std::string config = WriteText(dir + "/vip.toml", "");
  ChildProcess run({TABLEBOT_BINARY, "--headless", "--config", config, "--run", "server-start"},
                   {{"TABLEBOT_TELEGRAM_TOKEN", "123456:front-test-token"},
                    {"TABLEBOT_TELEGRAM_GROUP_CHAT_ID", kGroupChatId},
                    {"TABLEBOT_TELEGRAM_API_BASE_URL", "https://127.0.0.1:1"},
                    {"TABLEBOT_WEBHOOK_TLS", "0"},
                    {"TABLEBOT_WEBHOOK_LISTEN_ADDRESS", "127.0.0.1"},
                    {"TABLEBOT_WEBHOOK_PORT", std::to_string(port)},
                    {"TABLEBOT_WEBHOOK_PUBLIC_PORT", "443"},
                    {"TABLEBOT_WEBHOOK_PATH", "/vip/updates"},
                    {"TABLEBOT_WEBHOOK_SECRET_TOKEN", kWebhookSecret},
                    {"TABLEBOT_BEHAVIOUR_PICTURE_DIR", dir}});
  ASSERT_TRUE(run.WaitFor("webhook server listening on 127.0.0.1:" + std::to_string(port)))
      << run.output();
  httplib::Client direct("127.0.0.1", port);
  auto r = direct.Post("/", WithSecret(), OtherChatUpdate(1), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = direct.Post("/vip/updates/x", WithSecret(), OtherChatUpdate(2), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = direct.Post("/vip/updates", WithSecret("wrong"), OtherChatUpdate(3), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // Past both checks: taken, or (this instance holds no lease without its database) left
  // for Telegram to deliver again.
  r = direct.Post("/vip/updates", WithSecret(), OtherChatUpdate(4), "application/json");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_NE(run.output().find("webhook POST refused (not to webhook.path) from 127.0.0.1"),
            std::string::npos)
      << run.output();
}

// The example in the package's docs is the generator's output for the guide's two groups.
TEST(WebhookFront, TheShippedExampleIsWhatTheGeneratorWrites) {
  std::vector<host::FrontInstance> groups;
  int port = 8001;
  for (const std::string name : {"vip", "club"}) {
    base::WebhookSettings w;
    w.tls = 0;
    w.listen_address = "127.0.0.1";
    w.port = port++;
    w.public_port = 443;
    w.path = "/" + name + "/updates";
    groups.push_back({"/etc/tablebot/" + name + ".toml", w});
  }
  const host::FrontConfig config = host::HaproxyFrontConfig(groups, host::kDefaultFrontPem);
  ASSERT_EQ(config.error, "");
  std::ifstream in(ProjectSourceDir() + "/packaging/front/haproxy-front.cfg");
  const std::string shipped((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(shipped, config.text) << "packaging/front/haproxy-front.cfg differs from:\n"
                                  << config.text;
}

}  // namespace
}  // namespace tablebot::testing
