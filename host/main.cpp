// tablebot and tablebot-window: the programs' entry. The one place that chooses the front
// end. Both are built from this file: `tablebot` (TABLEBOT_WITH_WINDOW=0, the server's)
// is headless only and links no Qt Widgets; `tablebot-window` adds the operator window.
// The command line is read by ParseCommandLine (host/command_line.h).
//
// Without --headless, tablebot-window opens the operator window when there is a display to
// open it on; otherwise it says so and runs headless.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_version.h"
#include "host/audit_command.h"
#include "host/check_config.h"
#include "host/command_line.h"
#include "host/exit_status.h"
#include "host/front_config.h"
#include "host/headless_console.h"
#include "host/media_upload.h"
#include "host/repair_command_line.h"
#include "host/report_command.h"
#include "host/road_command.h"
#include "host/whoami_command.h"
#if TABLEBOT_WITH_WINDOW
#include "host/window/window_launcher.h"
#endif

namespace {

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
  const tablebot::host::CommandLineParse parsed =
      tablebot::host::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::fprintf(stderr, "tablebot: %s\n", parsed.error.c_str());
    if (parsed.show_usage) std::fputs(tablebot::host::UsageText(), stderr);
    return tablebot::host::kExitUsage;
  }
  const tablebot::host::CommandLine& line = parsed.line;
  using tablebot::host::CommandAction;
  if (line.action == CommandAction::kHelp) {
    std::fputs(tablebot::host::UsageText(), stdout);
    return 0;
  }
  if (line.action == CommandAction::kVersion) {
    std::printf("tablebot %s\n", tablebot::base::BuildVersion());
    return 0;
  }
  if (line.standby) {
    // The same as the setting: the environment overrides the file, as for any key.
    ::setenv("TABLEBOT_BEHAVIOUR_STANDBY", "1", 1);
  }

  // Only the default file may be absent: a named one that is missing is a typo or a
  // deployment fault, and running on defaults would hide it. --check-config reports it
  // as one of its lines.
  if (line.config_named && line.action != CommandAction::kCheckConfig) {
    std::error_code ec;
    if (!std::filesystem::exists(line.config_path, ec)) {
      std::fprintf(stderr, "tablebot: settings file %s does not exist\n", line.config_path.c_str());
      return tablebot::host::kExitUsage;
    }
  }

  switch (line.action) {
    case CommandAction::kAudit:
      return tablebot::host::RunAuditCommand(line.config_path);
    case CommandAction::kRoad:
      return tablebot::host::RunRoadCommand(
          line.config_path,
          line.road_shoe.empty() ? std::nullopt : tablebot::host::ParseShoe(line.road_shoe));
    case CommandAction::kCheckConfig:
      return tablebot::host::RunCheckConfig(line.config_path, line.run, line.config_named);
    case CommandAction::kMigrate:
      return tablebot::host::RunMigrateCommand(line.config_path);
    case CommandAction::kRepair:
      return tablebot::host::RunRepairCommand(argc, argv, line.config_path, line.repair);
    case CommandAction::kReport:
      return tablebot::host::RunReportCommand(line.config_path, line.report);
    case CommandAction::kUploadMedia:
      return tablebot::host::RunUploadMediaCommand(line.config_path, line.media_dir,
                                                   line.media_chat, line.media_write);
    case CommandAction::kWhoami:
      return tablebot::host::RunWhoamiCommand(line.config_path);
    case CommandAction::kFrontConfig:
      return tablebot::host::RunFrontConfigCommand(line.front);
    case CommandAction::kServe:
    case CommandAction::kHelp:
    case CommandAction::kVersion:
      break;
  }
  const tablebot::host::ConsoleOptions options{line.config_path, line.run};
  bool headless = line.headless;
#if TABLEBOT_WITH_WINDOW
  if (!headless && !DisplayAvailable()) {
    std::fputs(
        "tablebot: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
        "running headless\n",
        stderr);
    headless = true;
  }
  if (headless) return tablebot::host::RunHeadless(argc, argv, options);

  tablebot::host::WindowLauncher qidong(argc, argv, {options.config_path, options.run});
  return qidong.Run();
#else
  // This build has no window: --headless is the only front end, named or not.
  (void)headless;
  return tablebot::host::RunHeadless(argc, argv, options);
#endif
}
