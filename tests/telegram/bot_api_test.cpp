#include "telegram/bot_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::telegram {
namespace {

using testing::BotApiStandin;
using testing::RecordedRequest;

constexpr const char* kChat = "-1001234567890";

// The forms through a TLS stand-in that the transport trusts by the test CA.
class BotApiTest : public ::testing::Test {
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
    settings_.group_chat_id = kChat;
    settings_.api_base_url = standin_->BaseUrl();
    settings_.ca_file = certs.ca_file;
    transport_ = std::make_unique<CurlTransport>(settings_);
    bot_ = std::make_unique<BotApi>(settings_, *transport_);
  }

  // The one request a call made.
  RecordedRequest Only() {
    auto requests = standin_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings settings_;
  std::unique_ptr<CurlTransport> transport_;
  std::unique_ptr<BotApi> bot_;
};

TEST_F(BotApiTest, EveryGetFormHitsItsExactAddress) {
  const std::string inline_keyboard = "%7B%22inline_keyboard%22%3A%5B%5D%7D";
  const std::string reply_keyboard = "%7B%22keyboard%22%3A%5B%5B%22%F0%9F%94%B4%22%5D%5D%7D";
  const std::string please_bet = UrlEncodeText("请投注");

  const std::string chat = std::string("chat_id=") + kChat;
  struct Case {
    const char* name;
    std::function<std::string(BotApi&)> call;
    const char* method;
    std::string query;
  };
  const Case cases[] = {
      {"SendReplyText", [](BotApi& b) { return b.SendReplyText("庄100 ok", "77"); }, "sendMessage",
       chat + "&text=%E5%BA%84100%20ok&reply_to_message_id=77&disable_notification=true"
              "&parse_mode=HTML"},
      {"SendReplyEncoded", [](BotApi& b) { return b.SendReplyEncoded("a%20b", "78"); },
       "sendMessage",
       chat + "&text=a%20b&reply_to_message_id=78&disable_notification=true&parse_mode=HTML"},
      {"SendReplyEncoded empty id", [](BotApi& b) { return b.SendReplyEncoded("x", ""); },
       "sendMessage",
       chat + "&text=x&reply_to_message_id=&disable_notification=true&parse_mode=HTML"},
      {"SendConfirmationReply", [](BotApi& b) { return b.SendConfirmationReply("c%0D%0A", "9"); },
       "sendMessage",
       chat + "&text=c%0D%0A&disable_web_page_preview=true&reply_to_message_id=9&parse_mode=HTML"},
      {"SendGroupAnnouncement", [](BotApi& b) { return b.SendGroupAnnouncement("g"); },
       "sendMessage", chat + "&text=g&disable_web_page_preview=true&parse_mode=HTML"},
      {"SendBettingOpen", [&](BotApi& b) { return b.SendBettingOpen("open", inline_keyboard); },
       "sendMessage",
       chat + "&text=open&disable_web_page_preview=true"
              "&reply_markup=%7B%22inline_keyboard%22%3A%5B%5D%7D&disable_notification=true"},
      {"SendBetPrompt", [&](BotApi& b) { return b.SendBetPrompt(reply_keyboard, please_bet); },
       "sendMessage",
       chat + "&reply_markup=%7B%22keyboard%22%3A%5B%5B%22%F0%9F%94%B4%22%5D%5D%7D"
              "&text=%E8%AF%B7%E6%8A%95%E6%B3%A8"},
      {"SendVideoById", [](BotApi& b) { return b.SendVideoById("BAACAgvid"); }, "sendvideo",
       chat + "&video=BAACAgvid&disable_notification=true"},
      {"SendPhotoById", [](BotApi& b) { return b.SendPhotoById("AgACAgpic"); }, "sendPhoto",
       chat + "&photo=AgACAgpic&disable_notification=true"},
      {"DeleteWebhook", [](BotApi& b) { return b.DeleteWebhook("https://bot.example.test"); },
       "deleteWebhook", ""},  // query checked below: it holds the token
      {"GetNextUpdate", [](BotApi& b) { return b.GetNextUpdate(-1); }, "getUpdates",
       "offset=-1&limit=1"},
      {"GetMe", [](BotApi& b) { return b.GetMe(); }, "getMe", ""},
      {"GetWebhookInfo", [](BotApi& b) { return b.GetWebhookInfo(); }, "getWebhookInfo", ""},
      {"GetChatMember", [](BotApi& b) { return b.GetChatMember("1001"); }, "getChatMember",
       chat + "&user_id=1001"},
      // The id is Telegram's opaque string, encoded like any value; the alert's text too.
      {"AnswerCallbackQuery alert",
       [](BotApi& b) { return b.AnswerCallbackQuery("43&82", "余额：5", true); },
       "answerCallbackQuery",
       "callback_query_id=43%2682&text=%E4%BD%99%E9%A2%9D%EF%BC%9A5&show_alert=true"},
      {"AnswerCallbackQuery notice",
       [](BotApi& b) { return b.AnswerCallbackQuery("4382", "x", false); }, "answerCallbackQuery",
       "callback_query_id=4382&text=x"},
      {"AnswerCallbackQuery empty",
       [](BotApi& b) { return b.AnswerCallbackQuery("4382", "", true); }, "answerCallbackQuery",
       "callback_query_id=4382"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    std::string response = c.call(*bot_);
    EXPECT_TRUE(ResponseOk(response)) << response;
    RecordedRequest r = Only();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/bot" + standin_->Token() + "/" + c.method);
    std::string query = c.query;
    if (std::string(c.method) == "deleteWebhook") {
      query = "url=https://bot.example.test&token=" + standin_->Token();
    }
    EXPECT_EQ(r.query, query);
  }
  // The text arrives decoded back to what the caller wrote.
  standin_->Clear();
  bot_->SendReplyText("庄100 <strong>\r\n", "5");
  EXPECT_EQ(Only().Param("text"), "庄100 <strong>\r\n");
}

TEST_F(BotApiTest, ReplyTextWithoutReplyIdSendsNothing) {
  EXPECT_EQ(bot_->SendReplyText("hello", ""), "为回复消息不能没有消息ID");
  EXPECT_EQ(standin_->Count(), 0u);
}

TEST_F(BotApiTest, LongPollAsksForTimeoutOnlyWhenGiven) {
  standin_->PushAnswer("getUpdates", BotApiStandin::OkJson("[]"));
  EXPECT_TRUE(ResponseOk(bot_->GetNextUpdate(9007199254740993LL, 25)));
  EXPECT_EQ(Only().query, "offset=9007199254740993&limit=1&timeout=25");
}

TEST(PhotoUploadBody, IsTheFileFramedIn143Bytes) {
  const std::string head =
      "--51daabd312ee6b3e3049182e8b79a446\r\n"
      "Content-Disposition: form-data; name=\"photo\"; filename=\"bh.PNG\"\r\n"
      "\r\n";
  const std::string tail = "\r\n--51daabd312ee6b3e3049182e8b79a446--\r\n";
  EXPECT_EQ(head.size() + tail.size(), 143u);
  // Binary content, NUL bytes and the template's own placeholder are carried unchanged.
  const std::string file = std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "图片" + "\xff";
  EXPECT_EQ(BuildPhotoUploadBody(file), head + file + tail);
  EXPECT_EQ(BuildPhotoUploadBody(file).size(), file.size() + 143);
  EXPECT_EQ(BuildPhotoUploadBody(""), head + tail);
}

TEST_F(BotApiTest, PhotoUploadPostsTheFileWithLongOrShortAddress) {
  std::string dir = testing::MakeTempDir("photo");
  std::string path = dir + "/game 123.png";
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(path, std::ios::binary) << bytes;

  struct Case {
    const char* name;
    std::string path;
    std::string caption;
    std::string query;
    std::string data;
  };
  const std::string chat = std::string("chat_id=") + kChat;
  const Case cases[] = {
      {"caption", path, "第123局 结果",
       chat + "&caption=%E7%AC%AC123%E5%B1%80%20%E7%BB%93%E6%9E%9C"
              "&disable_notification=true&reply_markup=",
       bytes},
      {"no caption", path, "", chat, bytes},
      {"missing file", dir + "/absent.png", "", chat, ""},
      {"empty path", "", "", chat, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Clear();
    standin_->PushAnswer("sendPhoto",
                         c.data.empty()
                             ? BotApiStandin::ErrorJson(400, "Bad Request: file must be non-empty")
                             : BotApiStandin::OkJson("{\"message_id\":1}"));
    std::string response = bot_->SendPhotoUpload(c.path, c.caption);
    EXPECT_EQ(ResponseOk(response), !c.data.empty()) << response;
    RecordedRequest r = Only();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/bot" + standin_->Token() + "/sendPhoto");
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.Header("Content-Type"),
              "multipart/form-data; boundary=51daabd312ee6b3e3049182e8b79a446");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.data.size() + 143));
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].name, "photo");
    EXPECT_EQ(r.parts[0].filename, "bh.PNG");
    EXPECT_TRUE(r.parts[0].data == c.data);
  }
}

}  // namespace
}  // namespace tablebot::telegram
