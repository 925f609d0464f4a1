#include "host/command_line.h"

#include <gtest/gtest.h>

namespace tablebot::host {
namespace {

using Args = std::vector<std::string>;

// Lines the programs accept, with what each asks for.
TEST(CommandLine, GoodLinesSayWhatToDo) {
  struct Case {
    Args args;
    CommandAction action;
    std::string config_path;
    Args run;
  };
  const Case cases[] = {
      {{}, CommandAction::kServe, "tablebot.toml", {}},
      {{"--headless", "--config", "/etc/tb.toml", "--run", "db,feed,server-start"},
       CommandAction::kServe,
       "/etc/tb.toml",
       {"db", "feed", "server-start"}},
      {{"--config=/etc/tb.toml", "--run=db"}, CommandAction::kServe, "/etc/tb.toml", {"db"}},
      {{"--check-config", "--run", "db"}, CommandAction::kCheckConfig, "tablebot.toml", {"db"}},
      {{"--migrate", "--config", "a.toml"}, CommandAction::kMigrate, "a.toml", {}},
      {{"--audit", "--audit"}, CommandAction::kAudit, "tablebot.toml", {}},
      {{"--road"}, CommandAction::kRoad, "tablebot.toml", {}},
      {{"--road", "--config", "a.toml"}, CommandAction::kRoad, "a.toml", {}},
      {{"--whoami", "--config=a.toml"}, CommandAction::kWhoami, "a.toml", {}},
      // --help and --version end the reading: what follows them is not looked at.
      {{"--help", "--bogus"}, CommandAction::kHelp, "tablebot.toml", {}},
      {{"-h"}, CommandAction::kHelp, "tablebot.toml", {}},
      {{"--config", "x.toml", "--version", "--run"}, CommandAction::kVersion, "x.toml", {}},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    const CommandLineParse parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error;
    EXPECT_EQ(parsed.line.action, c.action) << name;
    EXPECT_EQ(parsed.line.config_path, c.config_path) << name;
    EXPECT_EQ(parsed.line.run, c.run) << name;
  }

  const CommandLineParse headless = ParseCommandLine({"--headless", "--config", "a.toml"});
  EXPECT_TRUE(headless.line.headless);
  EXPECT_TRUE(headless.line.config_named);
  EXPECT_FALSE(ParseCommandLine({}).line.config_named);

  // --repair takes the rest of the line, options included, as its words.
  const CommandLineParse repair =
      ParseCommandLine({"--config", "a.toml", "--repair", "settle", "G1", "--audit"});
  ASSERT_TRUE(repair.ok()) << repair.error;
  EXPECT_EQ(repair.line.action, CommandAction::kRepair);
  EXPECT_EQ(repair.line.repair, (Args{"settle", "G1", "--audit"}));

  EXPECT_EQ(ParseCommandLine({"--road", "12", "--config", "a.toml"}).line.road_shoe, "12");

  // So does --front-config: the front's name, --crt and the settings files.
  const CommandLineParse front =
      ParseCommandLine({"--front-config", "haproxy", "--crt", "/p.pem", "a.toml", "b.toml"});
  ASSERT_TRUE(front.ok()) << front.error;
  EXPECT_EQ(front.line.action, CommandAction::kFrontConfig);
  EXPECT_EQ(front.line.front, (Args{"haproxy", "--crt", "/p.pem", "a.toml", "b.toml"}));

  const CommandLineParse upload =
      ParseCommandLine({"--upload-media", "media/", "--chat=@group", "--write"});
  ASSERT_TRUE(upload.ok()) << upload.error;
  EXPECT_EQ(upload.line.action, CommandAction::kUploadMedia);
  EXPECT_EQ(upload.line.media_dir, "media/");
  EXPECT_EQ(upload.line.media_chat, "@group");
  EXPECT_TRUE(upload.line.media_write);
}

// Lines refused with status 2: unknown, missing values, conflicting requests. The first
// fault met from the left is the one named.
TEST(CommandLine, BadLinesAreRefusedWithTheReason) {
  struct Case {
    Args args;
    std::string error;
    bool usage;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument --bogus", true},
      {{"--headless=yes"}, "unknown argument --headless=yes", true},
      {{"--configx", "a"}, "unknown argument --configx", true},
      {{"--bogus", "--help"}, "unknown argument --bogus", true},
      {{"--config"}, "--config wants a value", true},
      {{"--headless", "--run"}, "--run wants a value", true},
      {{"--upload-media"}, "--upload-media wants a value", true},
      {{"--repair"}, "--repair wants a repair word", true},
      {{"--front-config"}, "--front-config wants the front's name (haproxy)", true},
      {{"--audit", "--front-config", "haproxy"},
       "--audit and --front-config cannot go together",
       true},
      {{"--run", "db,sever-start"},
       "unknown --run word: sever-start (tablebot --help lists them)",
       false},
      {{"--audit", "--migrate"}, "--audit and --migrate cannot go together", true},
      {{"--check-config", "--repair", "status"},
       "--check-config and --repair cannot go together",
       true},
      {{"--upload-media", "d", "--chat", "c", "--audit"},
       "--upload-media and --audit cannot go together",
       true},
      {{"--upload-media", "d"}, "--upload-media and --chat go together", false},
      {{"--chat", "@group"}, "--upload-media and --chat go together", false},
      {{"--write"}, "--write goes with --upload-media", false},
      {{"--road", "x"}, "--road wants a shoe number", true},
      {{"--road", "0"}, "--road wants a shoe number", true},
      {{"--road", "--audit"}, "--road and --audit cannot go together", true},
      {{"--whoami", "--check-config"}, "--whoami and --check-config cannot go together", true},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    const CommandLineParse parsed = ParseCommandLine(c.args);
    EXPECT_EQ(parsed.error, c.error) << name;
    EXPECT_EQ(parsed.show_usage, c.usage) << name;
  }
}

}  // namespace
}  // namespace tablebot::host
