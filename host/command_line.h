// The programs' command line: what `tablebot` and `tablebot-window` were asked to do.
//
//   tablebot [--headless] [--standby] [--config PATH] [--run LIST]
//   tablebot --check-config | --migrate | --audit [--config PATH]
//   tablebot --road [SHOE] [--config PATH]
//   tablebot [--config PATH] --repair WORD...
//   tablebot [--config PATH] --report day [YYYY-MM-DD] [--csv]
//   tablebot --upload-media DIR --chat CHAT [--write] [--config PATH]
//   tablebot --whoami [--config PATH]
//   tablebot --front-config haproxy [--crt PEM] FILE...
//   tablebot --version | --help
//
// A value follows its option as the next argument or after "=" (--config=PATH). --repair
// takes every argument after it as its words. Parsing reads no file and starts nothing; a
// pure function, any thread.
#pragma once

#include <string>
#include <vector>

namespace tablebot::host {

// What the command line asks for.
enum class CommandAction {
  kServe,        // the bot itself, with the window or headless
  kAudit,        // --audit
  kRoad,         // --road [SHOE]
  kCheckConfig,  // --check-config
  kMigrate,      // --migrate
  kRepair,       // --repair WORD...
  kReport,       // --report day [YYYY-MM-DD] [--csv]
  kUploadMedia,  // --upload-media DIR --chat CHAT
  kWhoami,       // --whoami: the bot and the chats it has seen
  kFrontConfig,  // --front-config WORD...: a TLS front's configuration for many instances
  kHelp,         // --help or -h: the usage on standard output
  kVersion,      // --version
};

struct CommandLine {
  CommandAction action = CommandAction::kServe;
  bool headless = false;
  bool standby = false;  // --standby: wait for the group's lease (behaviour.standby = 1)
  std::string config_path = "tablebot.toml";
  bool config_named = false;        // --config was given (a named file must exist)
  std::vector<std::string> run;     // --run, split at commas
  std::vector<std::string> repair;  // the words after --repair
  std::vector<std::string> report;  // the words after --report
  std::vector<std::string> front;   // the words after --front-config
  std::string media_dir;            // --upload-media
  std::string media_chat;           // --chat
  bool media_write = false;         // --write
  std::string road_shoe;            // --road SHOE; "" for the current shoe
};

// A command line read, or why it cannot be used (the program then ends with status 2).
struct CommandLineParse {
  CommandLine line;
  // "" when the line is good; else the sentence to print after "tablebot: ".
  std::string error;
  bool show_usage = false;  // print the usage after the error
  bool ok() const { return error.empty(); }
};

// Reads the arguments after the program's name, left to right. --help and --version end
// the reading where they stand (what follows them is not looked at); the first bad argument
// ends it with its error. --front-config, like --repair and --report, takes every argument
// after it. Refused: an unknown argument, an option without its value,
// --repair or --front-config without a word, a --run word the console does not know, two of
// --audit,
// --check-config, --migrate, --repair and --upload-media, --upload-media without --chat (or
// --chat without it), --write without --upload-media.
CommandLineParse ParseCommandLine(const std::vector<std::string>& args);

// The usage text printed by --help and after a bad command line.
const char* UsageText();

}  // namespace tablebot::host
