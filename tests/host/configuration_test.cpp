// Message texts and LoadConfiguration from a real pz_info row.
#include "host/configuration.h"

#include <gtest/gtest.h>

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "betting/confirmation.h"
#include "core/sides.h"
#include "tests/support/test_database.h"

namespace tablebot::host {
namespace {

using base::ApplySideEmoji;
using base::UrlEncodeText;
namespace texts = base::texts;

class ConfigurationTest : public ::testing::Test {
 protected:
  ConfigurationTest() {
    settings_.media.live_stream_url = "https://live.example.com/t?a=1&b=\"2\"";
    settings_.media.deposit_group_url = "https://t.me/+deposit";
    PrepareRuntimeState(state_, settings_);
  }
  const base::TableConfig& Config() {
    config_ = state_.config.Get();
    return *config_;
  }
  Settings settings_;
  RuntimeState state_;
  const base::MessageTexts texts_ = base::PrepareMessageTexts();
  std::shared_ptr<const base::TableConfig> config_;
  OperatorLog log_;
  store::Database db_{log_};
  store::Catalogue catalogue_{db_};
};

TEST_F(ConfigurationTest, DefaultInlineKeyboardIsWrittenWithItsExactSpacing) {
  EXPECT_EQ(DefaultInlineKeyboardJson(settings_.media),
            "{\"inline_keyboard\":[[{\"text\": \"查询余额\", \"callback_data\": \"CXYE\"},"
            "{\"text\": \"路单\", \"callback_data\": \"LUDAN\"},"
            "{\"text\": \"最近投注\", \"callback_data\": \"ZJTZ\"},"
            "{\"text\": \"观看直播\", \"url\": \"https://live.example.com/t?a=1&b=\\\"2\\\"\"}],"
            "[{\"text\": \"唯一上下分群\", \"url\": \"https://t.me/+deposit\"}]]}");
}

TEST_F(ConfigurationTest, PreparedTextsBeforeTheConfigurationIsLoaded) {
  EXPECT_TRUE(state_.window.Get()->closed);
  EXPECT_TRUE(state_.skip_video_wait.load());
  EXPECT_EQ(Config().side_limit, 0);
  EXPECT_EQ(Config().member_limit, 0);
  EXPECT_EQ(Config().reply_keyboard, "");
  EXPECT_EQ(Config().inline_keyboard, UrlEncodeText(DefaultInlineKeyboardJson(settings_.media)));
  EXPECT_EQ(texts_.please_bet, "%E8%AF%B7%E6%8A%95%E6%B3%A8");
  EXPECT_EQ(texts_.strong_close, "%3C%2Fstrong%3E");
  // The side token survives encoding so the emoji can be put in per message.
  const std::string banker_head = betting::ConfirmationTexts::Prepare(texts_).line_heads[0];
  EXPECT_EQ(banker_head, UrlEncodeText(core::InfoOf(core::Side::kBanker).line_head));
  EXPECT_NE(banker_head.find("zzzzzz"), std::string::npos);
  EXPECT_EQ(texts_.closed_refusal, UrlEncodeText(texts::kClosedRefusal));
  EXPECT_EQ(texts_.both_main_sides_refusal_text, texts::kBothMainSidesRefusal);
  EXPECT_EQ(Config().balance_refusal, texts::kBalanceRefusal);
}

TEST_F(ConfigurationTest, LoadsTheRowIntoTheConfigurationSnapshot) {
  auto db = testing::FreshDatabase("config_load");
  testing::ConfigRow row;
  row.fuzhushuru = "{\"keyboard\":[[{\"text\":\"zzzzzz庄100\"},{\"text\":\"ZZZZZZ 50%\"}]]}";
  row.anniuyangshi = "{\"inline_keyboard\": [[{\"text\": \"it's\"}]]}";
  row.kefu1 = "@kefu_one";
  row.kefu2 = "@kefu_two";
  row.usdt = "T-usdt";
  row.dankexiazhu = 80000;
  row.danbianxiazhu = 30000;
  row.wsUrl = "ws://127.0.0.1:9400";
  row.wsToken = "tok";
  ASSERT_TRUE(testing::SeedConfig(db, row));
  settings_.database = db;

  ASSERT_TRUE(LoadConfiguration(db_, catalogue_, state_, settings_, log_));
  const std::string reply = Config().reply_keyboard;
  EXPECT_EQ(reply, ApplySideEmoji(UrlEncodeText(row.fuzhushuru)));
  EXPECT_NE(reply.find("%F0%9F%94%B4%E5%BA%84100"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("zzzzzz"), std::string::npos);
  EXPECT_NE(reply.find("ZZZZZZ%2050%25"), std::string::npos) << reply;  // not a token
  EXPECT_EQ(Config().inline_keyboard, row.anniuyangshi);                // as stored
  EXPECT_EQ(Config().balance_refusal,
            "<strong>❌【投注失败】❌\r\n\r\n余额不足，请联系 @kefu_one 充值！</strong>\r\n");
  EXPECT_EQ(Config().member_limit, 80000);
  EXPECT_EQ(Config().side_limit, 30000);
  EXPECT_EQ(Config().kefu1, "@kefu_one");
  EXPECT_EQ(Config().kefu2, "@kefu_two");
  EXPECT_EQ(Config().usdt, "T-usdt");
  EXPECT_EQ(Config().feed_url, "ws://127.0.0.1:9400");
  EXPECT_EQ(Config().feed_token, "tok");
}

TEST_F(ConfigurationTest, LoadsTheExampleRow) {
  auto db = testing::FreshDatabase("config_example");
  ASSERT_TRUE(testing::LoadSqlFile(db, "store/example_config.sql"));
  settings_.database = db;
  ASSERT_TRUE(LoadConfiguration(db_, catalogue_, state_, settings_, log_));
  EXPECT_NE(Config().reply_keyboard.find("%F0%9F%94%B4"), std::string::npos);
  EXPECT_NE(Config().balance_refusal.find("请联系 @kefu_example 充值"), std::string::npos);
  EXPECT_EQ(Config().member_limit, 100000);
  EXPECT_EQ(Config().side_limit, 50000);
}

TEST_F(ConfigurationTest, NoServerMeansFalseAndOneLineNamingIt) {
  auto db = testing::FreshDatabase("config_refused");
  db.password = "not-the-password";
  settings_.database = db;
  log_.AddSecret(db.password);
  EXPECT_FALSE(LoadConfiguration(db_, catalogue_, state_, settings_, log_));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(db.socket), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("not-the-password"), std::string::npos);
  EXPECT_EQ(Config().reply_keyboard, "");
  EXPECT_EQ(Config().balance_refusal, texts::kBalanceRefusal);
}

TEST_F(ConfigurationTest, UnreadableRowLeavesTheValuesAndTheRefusalHasNoContact) {
  auto db = testing::FreshDatabase("config_missing");
  ASSERT_TRUE(testing::ExecSql(db, "DROP TABLE pz_info"));
  settings_.database = db;
  EXPECT_TRUE(LoadConfiguration(db_, catalogue_, state_, settings_, log_));
  EXPECT_EQ(Config().reply_keyboard, "");
  EXPECT_EQ(Config().inline_keyboard, UrlEncodeText(DefaultInlineKeyboardJson(settings_.media)));
  EXPECT_EQ(Config().side_limit, 0);
  EXPECT_EQ(Config().balance_refusal,
            "<strong>❌【投注失败】❌\r\n\r\n余额不足，请联系  充值！</strong>\r\n");
}

}  // namespace
}  // namespace tablebot::host
