// The webhook's path and the plain mode behind a TLS front, as the settings loader checks
// them: a bad value stops the program before anything listens, naming the key.
#include "base/webhook_placement.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/base/fake_environment.h"

namespace tablebot::base {
namespace {

TEST(WebhookPlacement, ThePathIsEmptyOrASlashAndUrlSafeCharactersWithoutClimbing) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"/", true},
      {"/vip", true},
      {"/groups/vip-2_b.x~y/updates", true},
      {"/A9", true},
      {"vip", false},             // no leading slash
      {"/vip hook", false},       // a space would split a front's configuration line
      {"/vip\nbind :80", false},  // a line break would add a directive
      {"/vip%2f", false},         // percent-encoding: decoded it is another path
      {"/vip?x=1", false},        // a query is not part of the path
      {"/vip#x", false},
      {"/../etc", false},
      {"/a/../b", false},
      {"/a..b", false},  // no ".." at all
      {"/a//b", false},
      {"/a/./b", false},
      {"/a/.", false},
      {"/é", false},  // ASCII only
      {"/" + std::string(127, 'a'), true},
      {"/" + std::string(128, 'a'), false},  // at most 128 characters in all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebhookPathProblem(c.path).empty(), c.ok) << '"' << c.path << '"';
    const SettingsLoad load = LoadSettings("", FakeEnv({{"TABLEBOT_WEBHOOK_PATH", c.path}}));
    EXPECT_EQ(load.ok, c.ok) << '"' << c.path << "\": " << load.error;
    if (!c.ok) {
      EXPECT_NE(load.error.find("webhook.path (TABLEBOT_WEBHOOK_PATH)"), std::string::npos)
          << load.error;
      // The refused text itself is not repeated: it may hold anything.
      EXPECT_EQ(load.error.find('\n'), std::string::npos) << load.error;
    } else {
      EXPECT_EQ(load.settings.webhook.path, c.path);
    }
  }
}

TEST(WebhookPlacement, PlainHttpOnlyOnLoopbackAndWithTheFrontsPort) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // "" when the settings load
  };
  const std::string plain = "TABLEBOT_WEBHOOK_TLS";
  const std::string listen = "TABLEBOT_WEBHOOK_LISTEN_ADDRESS";
  const std::string front = "TABLEBOT_WEBHOOK_PUBLIC_PORT";
  const std::vector<Case> cases = {
      {{}, ""},  // TLS on every address, as before
      {{{plain, "1"}, {listen, "0.0.0.0"}}, ""},
      {{{plain, "0"}, {listen, "127.0.0.1"}, {front, "443"}}, ""},
      {{{plain, "0"}, {listen, "127.3.2.1"}, {front, "8443"}}, ""},
      {{{plain, "0"}, {listen, "::1"}, {front, "443"}}, ""},
      {{{plain, "0"}, {front, "443"}}, "webhook.listen_address (TABLEBOT_WEBHOOK_LISTEN_ADDRESS)"},
      {{{plain, "0"}, {listen, "0.0.0.0"}, {front, "443"}}, "is \"0.0.0.0\""},
      {{{plain, "0"}, {listen, "203.0.113.10"}, {front, "443"}}, "only on a loopback"},
      {{{plain, "0"}, {listen, "127.0.0.256"}, {front, "443"}}, "is \"127.0.0.256\""},
      {{{plain, "0"}, {listen, "127.0.0"}, {front, "443"}}, "is \"127.0.0\""},
      {{{plain, "0"}, {listen, "localhost"}, {front, "443"}}, "is \"localhost\""},
      {{{plain, "0"}, {listen, "::ffff:127.0.0.1"}, {front, "443"}}, "is \"::ffff:127.0.0.1\""},
      {{{plain, "0"}, {listen, "127.0.0.1"}}, "webhook.public_port (TABLEBOT_WEBHOOK_PUBLIC_PORT)"},
      {{{plain, "2"}}, "webhook.tls (TABLEBOT_WEBHOOK_TLS) is 2; it must be 0 to 1"},
  };
  for (const Case& c : cases) {
    const SettingsLoad load = LoadSettings("", FakeEnv(c.env));
    std::string named;
    for (const auto& [key, value] : c.env) named += key + "=" + value + " ";
    EXPECT_EQ(load.ok, c.error.empty()) << named << load.error;
    if (!c.error.empty()) {
      EXPECT_NE(load.error.find(c.error), std::string::npos) << named << load.error;
      if (c.env.at(plain) == "0") {
        EXPECT_NE(load.error.find("webhook.tls (TABLEBOT_WEBHOOK_TLS)"), std::string::npos);
      }
    }
  }
}

TEST(WebhookPlacement, APlainServerNeedsNoCertificateToStart) {
  const SettingsLoad load =
      LoadSettings("", FakeEnv({{"TABLEBOT_WEBHOOK_TLS", "0"},
                                {"TABLEBOT_WEBHOOK_LISTEN_ADDRESS", "127.0.0.1"},
                                {"TABLEBOT_WEBHOOK_PUBLIC_PORT", "443"}}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(FirstMissing(load.settings, {"webhook.cert_file", "webhook.key_file"}), "");
  Settings with_tls = load.settings;
  with_tls.webhook.tls = 1;
  EXPECT_EQ(FirstMissing(with_tls, {"webhook.cert_file"}),
            "webhook.cert_file (TABLEBOT_WEBHOOK_CERT_FILE)");
}

}  // namespace
}  // namespace tablebot::base
