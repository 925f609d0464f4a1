#include "telegram/setup_checks.h"

#include <gtest/gtest.h>

#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"

namespace tablebot::telegram {
namespace {

using testing::BotApiStandin;

std::string GetMeJson(const std::string& username, bool reads_all) {
  return BotApiStandin::OkJson(
      "{\"id\":1234567890,\"is_bot\":true,\"first_name\":\"Table\",\"username\":\"" + username +
      "\",\"can_join_groups\":true,\"can_read_all_group_messages\":" +
      (reads_all ? "true" : "false") + ",\"supports_inline_queries\":false}");
}

std::string StandingJson(const std::string& status) {
  return BotApiStandin::OkJson("{\"user\":{\"id\":1234567890,\"is_bot\":true},\"status\":\"" +
                               status + "\"}");
}

class SetupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    BotApiStandin::Options options;
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    settings_.token = standin_->Token();
    settings_.group_chat_id = "-1001234567890";
    settings_.api_base_url = standin_->BaseUrl();
    settings_.ca_file = certs.ca_file;
    settings_.bot_username = "table_bot";
    transport_ = std::make_unique<CurlTransport>(settings_);
    bot_ = std::make_unique<BotApi>(settings_, *transport_);
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings settings_;
  std::unique_ptr<CurlTransport> transport_;
  std::unique_ptr<BotApi> bot_;
};

TEST_F(SetupChecksTest, PrivacyModeIsWarnedAboutWithTheFixUnlessTheBotIsAnAdministrator) {
  struct Case {
    const char* what;
    std::string get_me;
    std::string standing;  // "" when getChatMember must not be asked
    bool warned;
  };
  const Case cases[] = {
      {"reads every message", GetMeJson("table_bot", true), "", false},
      {"privacy mode, plain member", GetMeJson("table_bot", false), StandingJson("member"), true},
      {"privacy mode, administrator", GetMeJson("table_bot", false), StandingJson("administrator"),
       false},
      {"privacy mode, standing unknown", GetMeJson("table_bot", false),
       BotApiStandin::ErrorJson(400, "Bad Request: chat not found"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin_->Clear();
    base::OperatorLog log;
    standin_->PushAnswer("getMe", c.get_me);
    if (!c.standing.empty()) standin_->PushAnswer("getChatMember", c.standing);
    const BotIdentity me = CheckBotIdentity(*bot_, settings_, log);
    EXPECT_TRUE(me.answered);
    EXPECT_EQ(me.username, "table_bot");
    EXPECT_TRUE(log.Contains("telegram: this is bot @table_bot (id 1234567890)"));
    EXPECT_EQ(log.Contains("/setprivacy"), c.warned);
    EXPECT_FALSE(log.Contains("telegram.bot_username"));
    const auto asked = standin_->RequestsFor("getChatMember");
    ASSERT_EQ(asked.size(), c.standing.empty() ? 0u : 1u);
    if (!asked.empty()) EXPECT_EQ(asked[0].Param("user_id"), "1234567890");
  }
}

TEST_F(SetupChecksTest, AnotherBotsTokenAndARefusedTokenAreReported) {
  base::OperatorLog log;
  standin_->PushAnswer("getMe", GetMeJson("other_bot", true));
  CheckBotIdentity(*bot_, settings_, log);
  EXPECT_TRUE(
      log.Contains("telegram.bot_username is \"table_bot\" but the token belongs to "
                   "@other_bot"));

  base::OperatorLog refused;
  standin_->PushAnswer("getMe", BotApiStandin::ErrorJson(401, "Unauthorized"));
  EXPECT_FALSE(CheckBotIdentity(*bot_, settings_, refused).answered);
  EXPECT_TRUE(refused.Contains("telegram: getMe failed (Unauthorized)"));
  EXPECT_FALSE(refused.Contains("this is bot"));
}

TEST(WebhookInfoLineTest, ShowsAddressPendingUpdatesAndLastError) {
  struct Case {
    const char* response;
    const char* line;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":{"url":"https://bot.example.test:8443/","pending_update_count":7,)"
       R"("last_error_date":1765650000,"last_error_message":"Connection refused",)"
       R"("max_connections":40,"allowed_updates":["message","callback_query"]}})",
       "webhook-info: url https://bot.example.test:8443/, pending updates 7, last error "
       "2025-12-13 18:20:00 UTC \"Connection refused\", allowed updates "
       "message,callback_query, max connections 40"},
      {R"({"ok":true,"result":{"url":"","pending_update_count":0}})",
       "webhook-info: no webhook set (updates wait for getUpdates), pending updates 0, no error"},
      {R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       "webhook-info: refused: Unauthorized"},
      {"", "webhook-info: no answer from the Bot API"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebhookInfoLine(c.response), c.line) << c.response;
}

}  // namespace
}  // namespace tablebot::telegram
