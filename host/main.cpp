// tablebot and tablebot-window: the programs' entry. The one place that chooses the front
// end. Both are built from this file: `tablebot` (TABLEBOT_WITH_WINDOW=0, the server's)
// is headless only and links no Qt Widgets; `tablebot-window` adds the operator window.
//
//   tablebot [--headless] [--standby] [--config PATH] [--run LIST]
//   tablebot --check-config | --migrate | --audit [--config PATH]
//   tablebot [--config PATH] --repair WORD...
//   tablebot --upload-media DIR --chat CHAT [--write] [--config PATH]
//   tablebot --version | --help
//
// Without --headless, tablebot-window opens the operator window when there is a display to
// open it on; otherwise it says so and runs headless.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "base/build_version.h"
#include "base/text_tools.h"
#include "host/audit_command.h"
#include "host/check_config.h"
#include "host/headless_console.h"
#include "host/media_upload.h"
#include "host/repair_command_line.h"
#if TABLEBOT_WITH_WINDOW
#include "host/window/rg_qidonglei.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage: tablebot [--headless] [--standby] [--config PATH] [--run LIST]\n"
    "       tablebot --check-config [--config PATH] [--run LIST]\n"
    "       tablebot --migrate [--config PATH]\n"
    "       tablebot --audit [--config PATH]\n"
    "       tablebot [--config PATH] --repair WORD...\n"
    "       tablebot --upload-media DIR --chat CHAT [--write] [--config PATH]\n"
    "       tablebot --version | --help\n"
    "  --headless      console front end instead of tablebot-window's operator window (also\n"
    "                  used when DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset;\n"
    "                  tablebot itself is always headless)\n"
    "  --standby       when another instance serves the group, wait for its lease instead of\n"
    "                  exiting with status 3, then take over (behaviour.standby = 1)\n"
    "  --config PATH   settings file (default ./tablebot.toml, which may be absent; a file\n"
    "                  named here must exist); TABLEBOT_* variables override it\n"
    "  --run LIST      console words run in order at start, separated by commas, e.g.\n"
    "                  db,feed,server-start; headless, a step that fails ends the program\n"
    "                  with status 1 unless behaviour.start_retry_seconds is set\n"
    "  --check-config  check the settings, the files they name, the database, the feed, the\n"
    "                  webhook address, the bot token\n"
    "                  and the media ids, one line each; exit 0 when ready, 1 when not\n"
    "  --migrate       bring the database schema to this program's version and exit\n"
    "  --audit         reconcile the balances with the ledger and the games with their bets,\n"
    "                  print the report and exit (0 holds, 1 disagrees, 2 could not run)\n"
    "  --repair WORD...  one repair word (below) beside a running instance, for scripts; the\n"
    "                  rest of the line are its words; exit 0 done, 1 refused, 2 could not run\n"
    "  --upload-media DIR  upload DIR's media files (one per setting, named after it, e.g.\n"
    "                  opening_video_id.mp4, photo_banker.jpg) to the chat CHAT (an id or\n"
    "                  @name) and print the [media] settings block with their file ids; a\n"
    "                  file named after no setting is named and skipped. --write also puts\n"
    "                  the ids into the settings file's [media] table (old file kept as\n"
    "                  PATH.bak)\n"
    "console words (typed on standard input, or in --run):\n"
    "  db                  connect the database, update its schema, load the configuration row\n"
    "  feed                connect the live table feed\n"
    "  server-start        start the webhook server       server-stop     stop it\n"
    "  webhook-set         register the webhook (curl)    webhook-delete  remove it\n"
    "  webhook-info        what Telegram holds for the webhook (pending updates, last error)\n"
    "  poll                take updates by polling instead of the webhook\n"
    "  test                does nothing\n"
    "  show-feed on|off    show-telegram on|off           handoff on|off\n"
    "  status              the open game's stakes, and every game not yet settled\n"
    "  settle GAME CODES   a missed result (codes as 1/4 in --run)\n"
    "  refund GAME         a cancelled game the table never reported\n"
    "  member add ID AMOUNT REASON...    member credit|debit ID AMOUNT REASON...\n"
    "  member show ID      audit           quit\n"
    "exit status (headless): 0 ended by quit, SIGTERM or SIGINT; 1 a start step failed; 2\n"
    "  bad arguments or settings; 3 another instance serves the group; 4 the group's lease was\n"
    "  lost while serving (another instance took it, or it could not be renewed); 5 the\n"
    "  database schema is not this program's version (run tablebot --migrate)\n"
    "signals: SIGTERM and SIGINT stop the program; SIGHUP, SIGUSR1 and SIGUSR2 are ignored\n";

#if TABLEBOT_WITH_WINDOW
// Whether Qt has somewhere to show a window: an X or Wayland display, or a platform the
// user named explicitly (e.g. QT_QPA_PLATFORM=offscreen).
bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A peer that closed a kept connection (the Bot API, a webhook client) must cost one
  // failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing uses the user signals; a stray one (a log rotation script, a mistyped kill)
  // must not end a serving bot.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  bool headless = false;
  enum class Once { kNone, kAudit, kCheckConfig, kMigrate } once = Once::kNone;
  bool config_named = false;
  std::vector<std::string> repair;
  std::optional<std::string> media_dir;
  std::optional<std::string> media_chat;
  bool media_write = false;
  tablebot::host::ConsoleOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--standby") {
      // The same as the setting: the environment overrides the file, as for any key.
      ::setenv("TABLEBOT_BEHAVIOUR_STANDBY", "1", 1);
    } else if (arg == "--audit") {
      once = Once::kAudit;
    } else if (arg == "--check-config") {
      once = Once::kCheckConfig;
    } else if (arg == "--migrate") {
      once = Once::kMigrate;
    } else if (arg == "--repair") {
      for (++i; i < argc; ++i) repair.emplace_back(argv[i]);
      if (repair.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (arg.rfind("--upload-media", 0) == 0 || arg.rfind("--chat", 0) == 0) {
      const bool dir = arg.rfind("--upload-media", 0) == 0;
      auto v = value(dir ? "--upload-media" : "--chat");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      (dir ? media_dir : media_chat) = *v;
    } else if (arg == "--write") {
      media_write = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tablebot %s\n", tablebot::base::BuildVersion());
      return 0;
    } else if (arg.rfind("--config", 0) == 0) {
      auto v = value("--config");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.config_path = *v;
      config_named = true;
    } else if (arg.rfind("--run", 0) == 0) {
      auto v = value("--run");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.run = tablebot::base::SplitCommaList(*v);
    } else {
      std::fprintf(stderr, "tablebot: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // Only the default file may be absent: a named one that is missing is a typo or a
  // deployment fault, and running on defaults would hide it.
  if (config_named && once != Once::kCheckConfig) {
    std::error_code ec;
    if (!std::filesystem::exists(options.config_path, ec)) {
      std::fprintf(stderr, "tablebot: settings file %s does not exist\n",
                   options.config_path.c_str());
      return 2;
    }
  }
  if (const std::string unknown = tablebot::host::FirstUnknownWord(options.run); !unknown.empty()) {
    std::fprintf(stderr, "tablebot: unknown --run word: %s (tablebot --help lists them)\n",
                 unknown.c_str());
    return 2;
  }

  switch (once) {
    case Once::kAudit:
      return tablebot::host::RunAuditCommand(options.config_path);
    case Once::kCheckConfig:
      return tablebot::host::RunCheckConfig(options.config_path, options.run, config_named);
    case Once::kMigrate:
      return tablebot::host::RunMigrateCommand(options.config_path);
    case Once::kNone:
      break;
  }
  if (!repair.empty()) {
    return tablebot::host::RunRepairCommand(argc, argv, options.config_path, repair);
  }
  if (media_dir || media_chat) {
    if (!media_dir || !media_chat) {
      std::fputs("tablebot: --upload-media and --chat go together\n", stderr);
      return 2;
    }
    return tablebot::host::RunUploadMediaCommand(options.config_path, *media_dir, *media_chat,
                                                 media_write);
  }
  if (media_write) {
    std::fputs("tablebot: --write goes with --upload-media\n", stderr);
    return 2;
  }
#if TABLEBOT_WITH_WINDOW
  if (!headless && !DisplayAvailable()) {
    std::fputs(
        "tablebot: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
        "running headless\n",
        stderr);
    headless = true;
  }
  if (headless) return tablebot::host::RunHeadless(argc, argv, options);

  tablebot::host::rg_QiDongLei qidong(argc, argv, {options.config_path, options.run});
  return qidong.Run();
#else
  // This build has no window: --headless is the only front end, named or not.
  (void)headless;
  return tablebot::host::RunHeadless(argc, argv, options);
#endif
}
