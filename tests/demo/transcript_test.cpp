// The demo's Bot API transcript: what the bot's real request forms look like once the
// stand-in program has recorded and rendered them, and what the demo's money check reads
// back from them.
#include "tools/botapi/transcript.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>

#include "base/message_texts.h"
#include "base/settings.h"
#include "betting/confirmation.h"
#include "host/configuration.h"
#include "platform/png_canvas.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::botapi {
namespace {

using testing::BotApiStandin;

constexpr const char* kChat = "-1001234567890";

// The bot's own request forms over TLS into a stand-in answered by a Transcript.
class TranscriptTest : public ::testing::Test {
 protected:
  void Start(Transcript::Options options) {
    const auto& certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    options.chat_id = kChat;
    transcript_ = std::make_unique<Transcript>(options);
    BotApiStandin::Options api;
    api.cert_file = certs.cert_file;
    api.key_file = certs.key_file;
    standin_ = std::make_unique<BotApiStandin>(api);
    standin_->SetResponder(
        [this](const testing::RecordedRequest& r) { return transcript_->Answer(r); });
    ASSERT_TRUE(standin_->Start());
    settings_.token = standin_->Token();
    settings_.group_chat_id = kChat;
    settings_.api_base_url = standin_->BaseUrl();
    settings_.ca_file = certs.ca_file;
    transport_ = std::make_unique<telegram::CurlTransport>(settings_);
    bot_ = std::make_unique<telegram::BotApi>(settings_, *transport_);
  }

  std::unique_ptr<Transcript> transcript_;
  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings settings_;
  const betting::ConfirmationTexts confirmation_ =
      betting::ConfirmationTexts::Prepare(base::PrepareMessageTexts());
  std::unique_ptr<telegram::CurlTransport> transport_;
  std::unique_ptr<telegram::BotApi> bot_;
};

TEST_F(TranscriptTest, ConfirmationsAreReadBackWithStakeGameAndBalance) {
  Start({});
  EXPECT_EQ(base::ConfirmationHeader("1797175314000"),
            telegram::UrlEncodeText(
                std::string("<strong>") + base::texts::kConfirmationSuccess +
                "</strong><strong>第1797175314000局</strong>\r\n下注内容 \r\n------------ "));
  betting::SideTotals totals;
  totals[core::Side::kBanker] = 300;
  totals[core::Side::kBankerPair] = 100;
  totals[core::Side::kPlayerPair] = 100;
  totals[core::Side::kLuckySix] = 200;
  const std::string body = betting::ComposeConfirmationBody(totals, confirmation_);
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendConfirmationReply(
      betting::ComposeConfirmation(confirmation_, "1797175314000", body, 99300), "1003")));
  // A refusal answers a member too, but is no confirmation.
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendReplyText(base::texts::kUnknownTokenRefusal, "1004")));

  EXPECT_EQ(transcript_->ConfirmationsTsv(), "1003\t1797175314000\t700\t99300\n");
  const std::string counters = transcript_->CountersText();
  EXPECT_NE(counters.find("confirmations 1\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("confirmed_stake 700\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("refusals 1\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("html_problems 0\n"), std::string::npos) << counters;
}

TEST_F(TranscriptTest, PageKeepsOnlyEmphasisAndShowsKeyboardsRepliesAndMembers) {
  Start({});
  bot_->SendReplyEncoded(
      telegram::UrlEncodeText("<strong>粗</strong> <script>alert(1)</script>\r\n第二行 &amp; <b>x"),
      "1000");
  const std::string inline_keyboard = telegram::UrlEncodeText(
      R"kb({"inline_keyboard":[[{"text":"观看直播","url":"https://live.example.com/t"},{"text":"坏","url":"javascript:alert(1)"}]]})kb");
  bot_->SendBettingOpen(telegram::UrlEncodeText("开始下注 <i>not html</i>"), inline_keyboard);
  transcript_->AddMemberPost(*ParseMemberLogLine(
      "15:21:58.123 [members] post #1000 阿强(910000001) [open bet] 庄2000 <b> -> HTTP 200"));

  const std::string page = transcript_->PageHtml();
  EXPECT_NE(
      page.find(
          "<strong>粗</strong> &lt;script&gt;alert(1)&lt;/script&gt;<br>第二行 &amp; <b>x</b>"),
      std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // Without parse_mode the tags are text, as Telegram shows them.
  EXPECT_NE(page.find("开始下注 &lt;i&gt;not html&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(page.find(R"(<a class="btn" href="https://live.example.com/t")"), std::string::npos);
  EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"btn\">坏</span>"), std::string::npos);
  // The member's line arrived after the bot's answer: shown before it, quoted by it.
  const size_t member = page.find("id=\"u1000\"");
  const size_t reply = page.find("↩ <span class=\"q\">阿强: 庄2000 &lt;b&gt;</span>");
  ASSERT_NE(member, std::string::npos);
  ASSERT_NE(reply, std::string::npos);
  EXPECT_LT(member, reply);
  // The unclosed <b> made the text one Telegram would refuse, and the page says so.
  EXPECT_NE(transcript_->CountersText().find("html_problems 1\n"), std::string::npos);
}

TEST_F(TranscriptTest, FloodingAnswers429AndUploadsMustBePictures) {
  Transcript::Options options;
  options.flood_every = 2;
  options.retry_after = 3;
  Start(options);
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendGroupAnnouncement("a")));
  const std::string throttled = bot_->SendGroupAnnouncement("b");
  EXPECT_FALSE(telegram::ResponseOk(throttled));
  EXPECT_EQ(telegram::RetryAfterSeconds(throttled), 3);
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendGroupAnnouncement("c")));

  const std::string dir = testing::MakeTempDir("transcript");
  platform::PngCanvas canvas(4, 3);
  const std::string png = canvas.EncodePng();
  ASSERT_FALSE(png.empty());
  std::ofstream(dir + "/ok.png", std::ios::binary) << png;
  std::ofstream(dir + "/not.png", std::ios::binary) << "plain text";
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendPhotoUpload(dir + "/ok.png", "")));
  EXPECT_FALSE(telegram::ResponseOk(bot_->SendPhotoUpload(dir + "/not.png", "")));

  ASSERT_NE(transcript_->Upload(1), nullptr);
  EXPECT_EQ(*transcript_->Upload(1), png);
  EXPECT_EQ(transcript_->Upload(2), nullptr);
  const std::string counters = transcript_->CountersText();
  EXPECT_NE(counters.find("throttled 1\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("messages 2\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("uploads 1\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("refused_requests 1\n"), std::string::npos) << counters;
  EXPECT_NE(transcript_->PageHtml().find("<img class=\"upload\" src=\"upload/1.png\""),
            std::string::npos);
}

TEST_F(TranscriptTest, ButtonAnswersShowWhoPressedAndWhatOnlyTheySee) {
  Start({});
  transcript_->AddMemberPress(*ParseMemberPressLine(
      "15:21:58.123 [members] press cb100000007 阿强(910000001) [open button] CXYE -> HTTP 200"));
  EXPECT_TRUE(telegram::ResponseOk(bot_->AnswerCallbackQuery("cb100000007", "余额：<1000>", true)));
  EXPECT_TRUE(telegram::ResponseOk(bot_->AnswerCallbackQuery("cb100000009", "", false)));

  const std::string page = transcript_->PageHtml();
  EXPECT_NE(page.find("🔔 阿强 pressed 查询余额 · only they see this"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"alert\">余额：&lt;1000&gt;</div>"), std::string::npos);
  // A press whose line has not been read yet still shows its answer.
  EXPECT_NE(page.find("🔔 button press cb100000009"), std::string::npos);
  EXPECT_NE(page.find("spinner stopped, no text"), std::string::npos);
  EXPECT_NE(transcript_->CountersText().find("button_answers 2\n"), std::string::npos);
  EXPECT_FALSE(ParseMemberPressLine(
      "15:21:58.123 [members] post #1000 阿强(910000001) [open bet] 庄2000 -> HTTP 200"));
}

TEST_F(TranscriptTest, AdminChatIsAcceptedAndShownBesideTheGroup) {
  Transcript::Options options;
  options.admin_chat_id = "-1009";
  Start(options);
  auto staff = ParseStaffLogLine(
      "15:20:00.250 [staff] post #990000001 小王(770000001) [desk credit] 上分 910000005 50000 "
      "-> HTTP 200");
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->sent_day_ms, (15 * 3600 + 20 * 60) * 1000 + 250);
  EXPECT_FALSE(ParseMemberLogLine(
      "15:20:00.000 [staff] post #990000001 小王(770000001) [desk credit] 上分 1 5 -> HTTP 200"));
  // The desk answers before the staff line is read: the post still shows first.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  staff->sent_day_ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL;
  EXPECT_TRUE(telegram::ResponseOk(bot_->SendPlainText("-1009", "✅上分成功\n余额：75000")));
  transcript_->AddMemberPost(*staff);
  EXPECT_TRUE(telegram::ResponseOk(
      bot_->SendGroupAnnouncement(telegram::UrlEncodeText("<strong>上分 50000 成功</strong>"))));
  EXPECT_FALSE(telegram::ResponseOk(bot_->SendPlainText("-1007", "not ours")));

  // The group's column first, then the admin chat's: the staff post and the answer in it,
  // the member's line in the group.
  const std::string page = transcript_->PageHtml();
  const size_t aside = page.find("<aside id=\"admin\">");
  ASSERT_NE(aside, std::string::npos);
  EXPECT_LT(page.find("上分 50000 成功"), aside);
  EXPECT_GT(page.find("id=\"u990000001\""), aside);
  EXPECT_GT(page.find("✅上分成功"), page.find("id=\"u990000001\""));
  EXPECT_EQ(page.find("not ours"), std::string::npos);
  const std::string counters = transcript_->CountersText();
  for (const char* line : {"admin_messages 1\n", "staff_posts 1\n", "messages 1\n",
                           "member_posts 0\n", "refused_requests 1\n", "refusals 0\n"}) {
    EXPECT_NE(counters.find(line), std::string::npos) << line << counters;
  }
}

TEST(MemberLogLineTest, ReadsThePostersLinesAndNothingElse) {
  const auto post = ParseMemberLogLine(
      "15:17:00.987 [members] post #1015 老王(910000004) [after bet] 闲1000 -> failed: Read\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->message_id, 1015);
  EXPECT_EQ(post->name, "老王");
  EXPECT_EQ(post->member_id, "910000004");
  EXPECT_EQ(post->window, "after");
  EXPECT_EQ(post->intent, "bet");
  EXPECT_EQ(post->text, "闲1000");
  EXPECT_EQ(post->outcome, "failed: Read");
  for (const char* line : {
           "15:16:37.536 [members] member 910000001 阿强 (classic)",
           "15:17:01.309 [members] summary: posted 16; HTTP 200 x16;",
           "[members] post #x 阿强(910000001) [open bet] 庄100 -> HTTP 200",
           "[members] post #1 阿强(9100a) [open bet] 庄100 -> HTTP 200",
           "[members] post #1 阿强(910000001) [open bet] 庄100 -> maybe",
       }) {
    EXPECT_FALSE(ParseMemberLogLine(line)) << line;
  }
}

}  // namespace
}  // namespace tablebot::botapi
