// tablebot: the program's entry. The one place that chooses the front end.
//
//   tablebot [--headless] [--config PATH] [--run LIST]
//   tablebot --audit [--config PATH]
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
#include "host/window/rg_qidonglei.h"

namespace {

constexpr const char* kUsage =
    "usage: tablebot [--headless] [--config PATH] [--run LIST]\n"
    "       tablebot --audit [--config PATH]\n"
    "  --headless     console front end instead of the operator window (also used when\n"
    "                 DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset)\n"
    "  --config PATH  settings file (default ./tablebot.toml); TABLEBOT_* variables override it\n"
    "  --run LIST     commands run in order at start, e.g. db,feed,server-start\n"
    "  --audit        reconcile the balances with the ledger and the games with their bets,\n"
    "                 print the report and exit (0 holds, 1 disagrees, 2 could not run)\n"
    "console words: db feed poll server-start server-stop webhook-set webhook-delete\n"
    "               webhook-info test\n"
    "               audit, show-feed|show-telegram|handoff on|off, quit\n";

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
