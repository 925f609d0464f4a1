// tablebot: the program's entry. The one place that chooses the front end.
//
//   tablebot [--headless] [--config PATH] [--run LIST]
//   tablebot --audit [--config PATH]
//   tablebot [--config PATH] --repair WORD...
//   tablebot --upload-media DIR --chat CHAT [--config PATH]
//
// Without --headless the operator window opens when there is a display to open it on;
// otherwise the program says so and runs headless.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text_tools.h"
#include "host/audit_command.h"
#include "host/headless_console.h"
#include "host/media_upload.h"
#include "host/repair_command_line.h"
#include "host/window/rg_qidonglei.h"

namespace {

constexpr const char* kUsage =
    "usage: tablebot [--headless] [--config PATH] [--run LIST]\n"
    "       tablebot --audit [--config PATH]\n"
    "       tablebot [--config PATH] --repair WORD...\n"
    "       tablebot --upload-media DIR --chat CHAT [--config PATH]\n"
    "  --headless     console front end instead of the operator window (also used when\n"
    "                 DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset)\n"
    "  --config PATH  settings file (default ./tablebot.toml); TABLEBOT_* variables override it\n"
    "  --run LIST     commands run in order at start, e.g. db,feed,server-start\n"
    "  --audit        reconcile the balances with the ledger and the games with their bets,\n"
    "                 print the report and exit (0 holds, 1 disagrees, 2 could not run)\n"
    "  --repair WORD...  one repair word beside a running instance, for scripts (the rest of\n"
    "                 the line are its words); exit 0 done, 1 refused, 2 could not run\n"
    "  --upload-media DIR  upload DIR's media files (one per setting, named after it, e.g.\n"
    "                 opening_video_id.mp4, photo_banker.jpg) to the chat CHAT (an id or\n"
    "                 @name) and print the [media] settings block with their file ids\n"
    "console words: db feed poll server-start server-stop webhook-set webhook-delete\n"
    "               webhook-info test audit, show-feed|show-telegram|handoff on|off, quit\n"
    "repair words:  settle GAME CODES (codes as the feed gives them, e.g. 1,4), refund GAME,\n"
    "               status, member add|credit|debit ID AMOUNT REASON..., member show ID\n";

// Whether Qt has somewhere to show a window: an X or Wayland display, or a platform the
// user named explicitly (e.g. QT_QPA_PLATFORM=offscreen).
bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool audit = false;
  std::vector<std::string> repair;
  std::optional<std::string> media_dir;
  std::optional<std::string> media_chat;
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
    } else if (arg == "--audit") {
      audit = true;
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
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.rfind("--config", 0) == 0) {
      auto v = value("--config");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.config_path = *v;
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

  if (audit) return tablebot::host::RunAuditCommand(options.config_path);
  if (!repair.empty()) {
    return tablebot::host::RunRepairCommand(argc, argv, options.config_path, repair);
  }
  if (media_dir || media_chat) {
    if (!media_dir || !media_chat) {
      std::fputs("tablebot: --upload-media and --chat go together\n", stderr);
      return 2;
    }
    return tablebot::host::RunUploadMediaCommand(options.config_path, *media_dir, *media_chat);
  }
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
}
