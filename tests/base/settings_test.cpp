#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tests/base/fake_environment.h"
#include "tests/support/test_env.h"

namespace tablebot::base {
namespace {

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

TEST(Settings, TheAdminChatsAndStaffAreListsLikeTheDatabaseNodes) {
  const SettingsLoad load = LoadSettings("", FakeEnv({{"TABLEBOT_ADMIN_CHAT_IDS", "-100, -200"},
                                                      {"TABLEBOT_ADMIN_USER_IDS", "7001"}}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(load.settings.admin.chat_ids, (std::vector<std::string>{"-100", "-200"}));
  EXPECT_EQ(load.settings.admin.user_ids, std::vector<std::string>{"7001"});
  EXPECT_EQ(load.settings.admin.max_amount, 1000000);
  EXPECT_EQ(load.settings.admin.tell_member, 1);
  EXPECT_EQ(load.settings.admin.daily_report_time, "");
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
      {"TABLEBOT_ADMIN_MAX_AMOUNT", "0", false},
      {"TABLEBOT_ADMIN_TELL_MEMBER", "2", false},
      {"TABLEBOT_LIMITS_MIN_STAKE", "0", false},
      {"TABLEBOT_LIMITS_MIN_STAKE", "1", true},
      {"TABLEBOT_LIMITS_OTHER_MAX", "0", false},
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

TEST(Settings, TheTableLimitsComeFromTheFileOrEnvironmentAndEachMaxIsAtLeastTheMinimum) {
  const SettingsLoad defaults = LoadSettings("", FakeEnv({}));
  ASSERT_TRUE(defaults.ok) << defaults.error;
  EXPECT_EQ(defaults.settings.limits.min_stake, 100);
  EXPECT_EQ(defaults.settings.limits.banker_player_max, 50000);
  EXPECT_EQ(defaults.settings.limits.other_max, 5000);

  const auto path = WriteFile("[limits]\nmin_stake = 20\nother_max = 800\n", 0600);
  const SettingsLoad load =
      LoadSettings(path, FakeEnv({{"TABLEBOT_LIMITS_BANKER_PLAYER_MAX", "9000"}}));
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(load.settings.limits.min_stake, 20);
  EXPECT_EQ(load.settings.limits.banker_player_max, 9000);
  EXPECT_EQ(load.settings.limits.other_max, 800);

  const SettingsLoad below = LoadSettings(
      "", FakeEnv({{"TABLEBOT_LIMITS_MIN_STAKE", "500"}, {"TABLEBOT_LIMITS_OTHER_MAX", "499"}}));
  EXPECT_FALSE(below.ok);
  EXPECT_NE(below.error.find("limits.other_max (TABLEBOT_LIMITS_OTHER_MAX) is 499; it must be at "
                             "least limits.min_stake (500)"),
            std::string::npos)
      << below.error;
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

namespace tablebot::base {
namespace {

// Secrets read from files: a `<key>_file` setting or a systemd credential. The value is
// the file without its last line break; two sources for one secret are refused, and no
// message ever holds the secret.
TEST(Settings, SecretsComeFromFilesAndCredentials) {
  const std::string dir = testing::MakeTempDir("secret_files");
  auto write = [&](const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string token = write("token", "123456:file-token-value\n");
  const std::string crlf = write("crlf", "db-password-value\r\n");
  const std::string two = write("two", "first-line\nsecond-line\n");
  const std::string empty = write("empty", "\n");
  const std::string shared = write("shared", "shared-secret-value", 0644);
  const std::string creds = testing::MakeTempDir("credentials");
  std::ofstream(creds + "/webhook_secret_token") << "credential-secret-value\n";
  const std::string missing = dir + "/absent";

  struct Case {
    std::string name;
    std::string file;  // settings file text
    std::map<std::string, std::string> env;
    std::string token;     // expected telegram.token when it loads
    std::string password;  // expected database.password when it loads
    std::string secret;    // expected webhook.secret_token when it loads
    std::string error;     // the start of the error when it must not load
    bool warns = false;
  };
  const std::vector<Case> cases = {
      {"token from a file",
       "[telegram]\ntoken_file = \"" + token + "\"\n",
       {},
       "123456:file-token-value"},
      {"password from a file named in the environment",
       "",
       {{"TABLEBOT_DATABASE_PASSWORD_FILE", crlf}},
       "",
       "db-password-value"},
      {"webhook secret from a credential",
       "",
       {{"CREDENTIALS_DIRECTORY", creds}},
       "",
       "",
       "credential-secret-value"},
      {"inline and file",
       "[telegram]\ntoken = \"inline-token-value\"\ntoken_file = \"" + token + "\"\n",
       {},
       "",
       "",
       "",
       "setting telegram.token (TABLEBOT_TELEGRAM_TOKEN) is given inline and by "
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE); keep one"},
      {"inline from the environment and a credential",
       "",
       {{"CREDENTIALS_DIRECTORY", creds}, {"TABLEBOT_WEBHOOK_SECRET_TOKEN", "env-secret-1"}},
       "",
       "",
       "",
       "setting webhook.secret_token (TABLEBOT_WEBHOOK_SECRET_TOKEN) is given inline and by "
       "the credential webhook_secret_token"},
      {"file setting and a credential",
       "[webhook]\nsecret_token_file = \"" + token + "\"\n",
       {{"CREDENTIALS_DIRECTORY", creds}},
       "",
       "",
       "",
       "setting webhook.secret_token_file (TABLEBOT_WEBHOOK_SECRET_TOKEN_FILE) and the "
       "credential webhook_secret_token both give webhook.secret_token; keep one"},
      {"missing file",
       "[telegram]\ntoken_file = \"" + missing + "\"\n",
       {},
       "",
       "",
       "",
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE): cannot read " + missing +
           ": No such file or directory"},
      {"a directory",
       "[telegram]\ntoken_file = \"" + dir + "\"\n",
       {},
       "",
       "",
       "",
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE): cannot read " + dir +
           ": Is a directory"},
      {"empty file",
       "[telegram]\ntoken_file = \"" + empty + "\"\n",
       {},
       "",
       "",
       "",
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE): " + empty + " is empty"},
      {"two lines",
       "[telegram]\ntoken_file = \"" + two + "\"\n",
       {},
       "",
       "",
       "",
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE): " + two + " holds more than one line"},
      {"not a string",
       "[telegram]\ntoken_file = 5\n",
       {},
       "",
       "",
       "",
       "setting telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE) has a value of the wrong "
       "type (a string is expected)"},
      {"readable by others",
       "[database]\npassword_file = \"" + shared + "\"\n",
       {},
       "",
       "shared-secret-value",
       "",
       "",
       true},
  };
  for (const Case& c : cases) {
    const std::string path = testing::MakeTempDir("secret_case") + "/tablebot.toml";
    std::ofstream(path) << c.file;
    ::chmod(path.c_str(), 0600);
    const SettingsLoad load = LoadSettings(path, FakeEnv(c.env));
    for (const char* secret : {"file-token-value", "db-password-value", "first-line",
                               "credential-secret-value", "shared-secret-value"}) {
      EXPECT_EQ(load.error.find(secret), std::string::npos) << c.name;
      for (const std::string& w : load.warnings) EXPECT_EQ(w.find(secret), std::string::npos);
    }
    if (!c.error.empty()) {
      EXPECT_FALSE(load.ok) << c.name;
      EXPECT_EQ(load.error.rfind(c.error, 0), 0u) << c.name << ": " << load.error;
      continue;
    }
    ASSERT_TRUE(load.ok) << c.name << ": " << load.error;
    EXPECT_EQ(load.settings.telegram.token, c.token) << c.name;
    EXPECT_EQ(load.settings.database.password, c.password) << c.name;
    EXPECT_EQ(load.settings.webhook.secret_token, c.secret) << c.name;
    EXPECT_EQ(!load.warnings.empty(), c.warns) << c.name;
  }
}

TEST(Settings, AValueOfTheWrongTypeSaysWhichTypeIsExpected) {
  const auto load = LoadSettings(WriteFile("[database]\nport = \"many\"\n", 0600), FakeEnv({}));
  EXPECT_EQ(load.error,
            "setting database.port (TABLEBOT_DATABASE_PORT) has a value of the wrong type (a "
            "whole number is expected)");
  const auto list =
      LoadSettings(WriteFile("[webhook]\nallow_networks = { a = 1 }\n", 0600), FakeEnv({}));
  EXPECT_NE(list.error.find("(a list of strings is expected)"), std::string::npos) << list.error;
}

TEST(Settings, AnUnreadableFileSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = WriteFile("[telegram]\n", 0000);
  const auto load = LoadSettings(path, FakeEnv({}));
  EXPECT_EQ(load.error, "settings file " + path + " cannot be read: Permission denied");
}

}  // namespace
}  // namespace tablebot::base
