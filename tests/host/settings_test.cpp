#include "host/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tests/support/test_env.h"

namespace tablebot::host {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string WriteFile(const std::string& text, mode_t mode) {
  std::string path = testing::MakeTempDir("settings") + "/tablebot.toml";
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(Settings, FileValuesThenEnvironmentOverrides) {
  auto path = WriteFile(R"(
[telegram]
token = "file-token-1234"
group_chat_id = "-1001234567890"
[database]
port = 3307
name = "dov"
[webhook]
host_name = "bot.example.org"
video_signal_allow = ["127.0.0.1", "10.0.0.5"]
[media]
photo_banker_banker_pair = "PHOTO-BBP"
)",
                        0600);
  auto load = LoadSettings(path, FakeEnv({{"TABLEBOT_TELEGRAM_TOKEN", "env-token-5678"},
                                          {"TABLEBOT_DATABASE_PORT", "3310"}}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_TRUE(load.warnings.empty());
  EXPECT_EQ(load.settings.telegram.token, "env-token-5678");
  EXPECT_EQ(load.settings.telegram.group_chat_id, "-1001234567890");
  EXPECT_EQ(load.settings.telegram.api_base_url, "https://api.telegram.org");
  EXPECT_EQ(load.settings.database.port, 3310);
  EXPECT_EQ(load.settings.webhook.bundle_file_name, "bot.example.org_bundle.pem");
  EXPECT_EQ(load.settings.webhook.video_signal_allow.size(), 2u);
  EXPECT_EQ(load.settings.media.result_photo_ids.at("庄 庄对 "), "PHOTO-BBP");
  EXPECT_EQ(SecretValues(load.settings), std::vector<std::string>{"env-token-5678"});
}

TEST(Settings, WarnsWhenOthersCanReadTheFile) {
  auto load = LoadSettings(WriteFile("[telegram]\ntoken = \"abcdef\"\n", 0644), FakeEnv({}));
  ASSERT_TRUE(load.ok);
  ASSERT_EQ(load.warnings.size(), 1u);
  EXPECT_EQ(load.warnings[0].find("abcdef"), std::string::npos);
}

TEST(Settings, BadValuesAreRefusedWithTheKeyName) {
  auto load = LoadSettings(WriteFile("[database]\nport = \"many\"\n", 0600), FakeEnv({}));
  EXPECT_FALSE(load.ok);
  EXPECT_NE(load.error.find("TABLEBOT_DATABASE_PORT"), std::string::npos);
  auto bad_env = LoadSettings("", FakeEnv({{"TABLEBOT_WEBHOOK_PORT", "99999999999"}}));
  EXPECT_FALSE(bad_env.ok);
  auto huge = LoadSettings(WriteFile("[database]\nport = 1e300\n", 0600), FakeEnv({}));
  EXPECT_FALSE(huge.ok);
  EXPECT_NE(huge.error.find("TABLEBOT_DATABASE_PORT"), std::string::npos);
  auto broken = LoadSettings(WriteFile("[telegram\n", 0600), FakeEnv({}));
  EXPECT_FALSE(broken.ok);
}

// The packaged TOML parser has undefined behaviour on some non-ASCII characters where it
// looks for blanks: such a file is refused with its line before the parser runs, while
// non-ASCII text in strings and comments still loads.
TEST(Settings, NonAsciiOutsideStringsAndCommentsIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    int line;  // 0: loads
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF# 结果图片。§\n[behaviour] # é\npicture_dir = \"/srv/图片、\\\"é/\"\n"
       "title_image = '/srv/§.png'\n[media]\nphoto_tie = \"\"\"\n、\"\"\"\"\n"
       "photo_banker = '''\n§\\'''\n",
       0},
      {"\xCD\xB8", 1},
      {"[database]\nport = 3306、\n", 2},
      {"[behaviour]\npicture_dir = \"a\\\"\" §\n", 2},    // an escaped quote ends no string
      {"[media]\nphoto_tie = \"\"\"\\\n  §\"\"\"\n", 3},  // after a line-ending backslash
      {"[media]\nphoto_tie = '''a''' §\n", 2},
  };
  for (const auto& c : cases) {
    auto load = LoadSettings(WriteFile(c.text, 0600), FakeEnv({}));
    if (c.line == 0) {
      ASSERT_TRUE(load.ok) << load.error;
      EXPECT_EQ(load.settings.behaviour.picture_dir, "/srv/图片、\"é/");
      EXPECT_EQ(load.settings.media.result_photo_ids["和 "], "、\"");
      EXPECT_EQ(load.settings.media.result_photo_ids["庄 "], "§\\");
    } else {
      EXPECT_FALSE(load.ok) << c.text;
      EXPECT_NE(load.error.find("at line " + std::to_string(c.line)), std::string::npos)
          << load.error;
    }
  }
}

TEST(Settings, FirstMissingNamesTheKeyAndItsVariable) {
  auto load = LoadSettings("", FakeEnv({{"TABLEBOT_TELEGRAM_TOKEN", "t0ken"}}));
  ASSERT_TRUE(load.ok);
  EXPECT_EQ(FirstMissing(load.settings, {"telegram.token"}), "");
  EXPECT_EQ(FirstMissing(load.settings, {"telegram.token", "telegram.group_chat_id"}),
            "telegram.group_chat_id (TABLEBOT_TELEGRAM_GROUP_CHAT_ID)");
}

TEST(Settings, ExampleFileLoadsAndEveryKeyIsKnown) {
  std::ifstream in(testing::SourceDir() + "/tablebot.example.toml");
  ASSERT_TRUE(in.good());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto load = LoadSettings(WriteFile(text, 0600), FakeEnv({}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_TRUE(load.warnings.empty()) << load.warnings.front();
  EXPECT_EQ(load.settings.database.name, "dov");
  EXPECT_EQ(load.settings.webhook.port, 443);
}

TEST(Settings, UnknownKeysAreNamedInAWarning) {
  auto load = LoadSettings(WriteFile("[telegram]\ntokn = \"x\"\n", 0600), FakeEnv({}));
  ASSERT_TRUE(load.ok);
  ASSERT_EQ(load.warnings.size(), 1u);
  EXPECT_NE(load.warnings[0].find("telegram.tokn"), std::string::npos);
}

}  // namespace
}  // namespace tablebot::host
