#include "host/repair_command_line.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "host/app.h"
#include "host/configuration.h"
#include "host/headless_console.h"
#include "host/repair_commands.h"

namespace tablebot::host {

int RunRepairCommand(int argc, char** argv, const std::string& config_path,
                     const std::vector<std::string>& words) {
  // A settle draws the result picture, which needs a QGuiApplication; no display is used.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QuietQtRuntimeDirectoryWarning();
  QGuiApplication qt(argc, argv);

  base::SettingsLoad load = base::LoadSettings(config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return 2;
  }
  App app(std::move(load.settings));
  app.log().AddSink([](const std::string& line) {
    const std::string out = FormatConsoleLine(line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
  // Not app.Prepare(): the health listener belongs to the serving instance, whose port it
  // would try to take.
  PrepareRuntimeState(app.state(), app.settings());
  if (!app.ConnectForRepair()) {
    std::fputs("tablebot: --repair: the database could not be connected\n", stderr);
    return 2;
  }
  const RepairOutcome outcome = RunRepairWord(app, words);
  app.ShutdownServices();
  switch (outcome) {
    case RepairOutcome::kDone:
      return 0;
    case RepairOutcome::kNotDone:
      return 1;
    case RepairOutcome::kNotARepairWord:
      break;
  }
  std::fputs(
      "tablebot: --repair takes one of: settle GAME CODES, refund GAME, status, audit, "
      "member add|credit|debit ID AMOUNT REASON..., member show ID, member find TEXT...\n",
      stderr);
  return 2;
}

}  // namespace tablebot::host
