// --whoami against the Bot API stand-in over TLS: the bot, the chats of the pending
// updates (never confirmed), the group found or not, a webhook left alone, and the status
// when Telegram refuses or does not answer.
#include "host/whoami_command.h"

#include <gtest/gtest.h>

#include <memory>

#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"

namespace tablebot::host {
namespace {

using testing::BotApiStandin;

// A group message, a private message, a button press in the group and the bot's own
// membership change in the group again: three chats.
constexpr const char* kUpdates =
    R"({"ok":true,"result":[)"
    R"({"update_id":7,"message":{"message_id":1,"date":1,"text":"庄100",)"
    R"("chat":{"id":-1001234567890,"type":"supergroup","title":"Table\nroom"}}},)"
    R"({"update_id":8,"message":{"message_id":2,"date":1,"text":"hi",)"
    R"("chat":{"id":555,"type":"private","first_name":"Ann","last_name":"Lee","username":"ann"}}},)"
    R"({"update_id":9,"callback_query":{"id":"q","data":"x","message":{"message_id":3,"date":1,)"
    R"("chat":{"id":-1009999999999,"type":"supergroup","title":"Other"}}}},)"
    R"({"update_id":10,"my_chat_member":{"date":1,)"
    R"("chat":{"id":-1001234567890,"type":"supergroup","title":"Table room"}}}]})";

class WhoamiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error;
    ASSERT_TRUE(standin_.Start());
    settings_.token = standin_.Token();
    settings_.api_base_url = standin_.BaseUrl();
    settings_.ca_file = certs_.ca_file;
    settings_.connect_timeout_seconds = 2;
    settings_.request_timeout_seconds = 5;
  }
  WhoamiReport Run() {
    telegram::CurlTransport transport(settings_);
    telegram::BotApi bot(settings_, transport);
    WhoamiReport report = Whoami(bot, settings_);
    EXPECT_EQ(report.text.find(standin_.Token()), std::string::npos) << report.text;
    return report;
  }
  bool Has(const WhoamiReport& report, const std::string& piece) const {
    return report.text.find(piece) != std::string::npos;
  }

  const testing::TestCerts& certs_ = testing::SharedTestCerts();
  BotApiStandin standin_{BotApiStandin::Options{.cert_file = testing::SharedTestCerts().cert_file,
                                                .key_file = testing::SharedTestCerts().key_file}};
  base::TelegramSettings settings_;
};

TEST_F(WhoamiTest, ListsEachChatOnceAndSaysWhetherTheGroupIsAmongThem) {
  struct Case {
    std::string group_chat_id;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"-1001234567890", "telegram.group_chat_id -1001234567890: seen (supergroup \"Table"},
      {"@ann", "telegram.group_chat_id @ann: seen (private \"Ann Lee\")"},
      {"-1000000000001", "telegram.group_chat_id -1000000000001: not among the chats seen"},
      {"", "telegram.group_chat_id is not set: use the id of the group above"},
  };
  for (const Case& c : cases) {
    standin_.Clear();
    standin_.PushAnswer("getUpdates", kUpdates);
    settings_.group_chat_id = c.group_chat_id;
    const WhoamiReport report = Run();
    EXPECT_EQ(report.status, 0) << report.text;
    EXPECT_TRUE(Has(report, "bot: @standin_bot (id 1234567890)\n")) << report.text;
    EXPECT_TRUE(Has(report, "privacy mode: off")) << report.text;
    // Each chat once, in the order seen; a line break in a title cannot split the line.
    EXPECT_TRUE(Has(report,
                    ":\n  -1001234567890  supergroup  \"Table?room\"\n"
                    "  555  private  \"Ann Lee\"  @ann\n"
                    "  -1009999999999  supergroup  \"Other\"\n"))
        << report.text;
    EXPECT_TRUE(Has(report, c.verdict)) << c.group_chat_id << "\n" << report.text;
    // Looked at, not taken: no offset that would confirm an update.
    const auto polls = standin_.RequestsFor("getUpdates");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_FALSE(polls[0].HasParam("offset"));
  }

  standin_.Clear();
  const WhoamiReport none = Run();
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(Has(none, "chats seen: none in the pending updates")) << none.text;
}

TEST_F(WhoamiTest, AWebhookIsLeftAloneAndShownWithoutItsSecrets) {
  settings_.group_chat_id = "-1001234567890";
  standin_.PushAnswer("getWebhookInfo",
                      R"({"ok":true,"result":{"url":"https://user:pw@bot.example.org:8443/hook)"
                      R"(?secret=s3cr3t#frag","pending_update_count":0}})");
  const WhoamiReport report = Run();
  EXPECT_EQ(report.status, 0) << report.text;
  EXPECT_TRUE(Has(report, "webhook: set to https://bot.example.org:8443/hook: ")) << report.text;
  EXPECT_TRUE(Has(report, "type show-telegram on, post a message in the group")) << report.text;
  EXPECT_TRUE(Has(report, "telegram.group_chat_id -1001234567890: not checked (webhook set)"));
  EXPECT_FALSE(Has(report, "pw") || Has(report, "s3cr3t")) << report.text;
  EXPECT_TRUE(standin_.RequestsFor("getUpdates").empty());
  EXPECT_TRUE(standin_.RequestsFor("deleteWebhook").empty());
}

TEST_F(WhoamiTest, PrivacyModeOnSaysHowToTurnItOff) {
  standin_.PushAnswer("getMe", R"({"ok":true,"result":{"id":1234567890,"is_bot":true,)"
                               R"("username":"standin_bot","can_read_all_group_messages":false}})");
  const WhoamiReport report = Run();
  EXPECT_EQ(report.status, 0);
  EXPECT_TRUE(Has(report, "privacy mode: on (")) << report.text;
  EXPECT_TRUE(Has(report, "send /setprivacy, choose @standin_bot, select Disable")) << report.text;
}

TEST_F(WhoamiTest, ARefusedTokenIsASettingAndNoAnswerIsWorthAnotherTry) {
  struct Case {
    std::string name;
    std::string method;  // the request that fails
    std::string answer;  // "" for a Bot API that does not answer at all
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"token refused", "getMe", BotApiStandin::ErrorJson(401, "Unauthorized"), 2,
       "getMe refused (Unauthorized): check telegram.token"},
      {"webhook info refused", "getWebhookInfo", BotApiStandin::ErrorJson(500, "Internal"), 1,
       "webhook-info: refused: Internal"},
      {"updates taken by a polling bot", "getUpdates",
       BotApiStandin::ErrorJson(409, "Conflict: terminated by other getUpdates request"), 1,
       "getUpdates: refused (Conflict: terminated by other getUpdates request); another "
       "program may be taking the updates"},
      // Last: the stand-in stops.
      {"no Bot API", "getMe", "", 1, "getMe: no answer from the Bot API"},
  };
  for (const Case& c : cases) {
    standin_.Clear();
    if (c.answer.empty()) {
      standin_.Stop();
    } else {
      standin_.PushAnswer(c.method, c.answer);
    }
    const WhoamiReport report = Run();
    EXPECT_EQ(report.status, c.status) << c.name << "\n" << report.text;
    EXPECT_TRUE(Has(report, c.line)) << c.name << "\n" << report.text;
  }
}

}  // namespace
}  // namespace tablebot::host
