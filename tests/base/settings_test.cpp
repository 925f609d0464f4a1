#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tests/support/test_env.h"

namespace tablebot::base {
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

TEST(Settings, NumbersOutsideTheirRangeAreRefusedWithTheRange) {
  struct Case {
    std::string variable;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"TABLEBOT_WEBHOOK_PORT", "0", false},
      {"TABLEBOT_WEBHOOK_PORT", "1", true},
      {"TABLEBOT_WEBHOOK_PORT", "65535", true},
      {"TABLEBOT_WEBHOOK_PORT", "70000", false},
      {"TABLEBOT_DATABASE_PORT", "-1", false},
      {"TABLEBOT_DATABASE_POOL_SIZE", "0", false},
      {"TABLEBOT_DATABASE_POOL_SIZE", "-3", false},
      {"TABLEBOT_DATABASE_POOL_SIZE", "1", true},
      {"TABLEBOT_DATABASE_ACQUIRE_TIMEOUT_MS", "0", false},
      {"TABLEBOT_TELEGRAM_REQUEST_TIMEOUT_SECONDS", "0", false},
      {"TABLEBOT_BEHAVIOUR_VIDEO_WAIT_SECONDS", "0", true},
      {"TABLEBOT_BEHAVIOUR_START_RETRY_SECONDS", "-1", false},
  };
  for (const Case& c : cases) {
    const SettingsLoad load = LoadSettings("", FakeEnv({{c.variable, c.value}}));
    EXPECT_EQ(load.ok, c.ok) << c.variable << "=" << c.value << ": " << load.error;
    if (!c.ok) {
      EXPECT_NE(load.error.find(c.variable + ") is " + c.value + "; it must be "),
                std::string::npos)
          << load.error;
    }
  }
}

// A service manager's state directory is where the program writes; without one a build
// tree's program writes beside itself. Explicit values are kept.
TEST(Settings, WritablePathsFollowTheStateDirectory) {
  const SettingsLoad managed =
      LoadSettings("", FakeEnv({{"STATE_DIRECTORY", "/var/lib/tablebot:/var/lib/other"}}));
  ASSERT_TRUE(managed.ok) << managed.error;
  EXPECT_EQ(managed.settings.behaviour.picture_dir, "/var/lib/tablebot/");
  EXPECT_EQ(managed.settings.webhook.bundle_dir, "/var/lib/tablebot/SSL");
  EXPECT_EQ(managed.settings.behaviour.title_image, ProgramDirectory() + "rec/title.png");

  const SettingsLoad plain = LoadSettings("", FakeEnv({}));
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.settings.behaviour.picture_dir, ProgramDirectory());

  const SettingsLoad explicit_paths =
      LoadSettings("", FakeEnv({{"STATE_DIRECTORY", "/var/lib/tablebot"},
                                {"TABLEBOT_BEHAVIOUR_PICTURE_DIR", "/srv/pictures/"},
                                {"TABLEBOT_WEBHOOK_BUNDLE_DIR", "/etc/tablebot/bundle"}}));
  EXPECT_EQ(explicit_paths.settings.behaviour.picture_dir, "/srv/pictures/");
  EXPECT_EQ(explicit_paths.settings.webhook.bundle_dir, "/etc/tablebot/bundle");
}

// The packaged TOML parser has undefined behaviour on some non-ASCII characters, so it is
// given an ASCII form of the file: non-ASCII text in strings (every kind) and comments
// must load unchanged, and anywhere else be refused with its line.
TEST(Settings, NonAsciiLoadsInStringsAndCommentsAndIsRefusedElsewhere) {
  const std::string file =
      "\xEF\xBB\xBF"
      R"toml(# 结果图片。§
[behaviour] # é "
picture_dir = "/srv/图片、\"é/"
title_image = 'C:\图\§.png'
[media]
photo_tie = """
、""""
photo_banker = '''
§\ "x"'''''
photo_player = """\
    § ok"""
"opening_video_id" = '视频🎲'
)toml";
  auto load = LoadSettings(WriteFile(file, 0600), FakeEnv({}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(load.settings.behaviour.picture_dir, "/srv/图片、\"é/");
  EXPECT_EQ(load.settings.behaviour.title_image, R"(C:\图\§.png)");
  EXPECT_EQ(load.settings.media.result_photo_ids["和 "], "、\"");
  EXPECT_EQ(load.settings.media.result_photo_ids["庄 "], R"(§\ "x"'')");
  EXPECT_EQ(load.settings.media.result_photo_ids["闲 "], "§ ok");
  EXPECT_EQ(load.settings.media.opening_video_id, "视频🎲");

  struct Refused {
    const char* text;
    int line;
  };
  const Refused refused[] = {
      {"\xCD\xB8", 1},
      {"[database]\nport = 3306、\n", 2},
      {"[database]\nport = 0\"ʾ\"\n", 2},  // a quote inside a bare value opens no string
      {"[behaviour]\npicture_dir = \"a\\\"\" §\n", 2},
      {"[media]\nphoto_tie = '''a''' §\n", 2},
      {"[media]\nphoto_tie = \"\\é\"\n", 2},                 // no escape letter
      {"[media]\nphoto_tie = \"\xC0\xAF\"\n", 2},            // overlong, not UTF-8
      {"[media]\nphoto_tie = '''\n\n\xED\xA0\x80'''\n", 4},  // a surrogate
  };
  for (const auto& c : refused) {
    auto bad = LoadSettings(WriteFile(c.text, 0600), FakeEnv({}));
    EXPECT_FALSE(bad.ok) << c.text;
    EXPECT_NE(bad.error.find("at line " + std::to_string(c.line)), std::string::npos) << bad.error;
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
}  // namespace tablebot::base
