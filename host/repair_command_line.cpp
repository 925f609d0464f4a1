#include "host/repair_command_line.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "host/app.h"
#include "host/command_setup.h"
#include "host/configuration.h"
#include "host/exit_status.h"
#include "host/headless_console.h"
#include "host/repair_commands.h"
#include "host/repair_syntax.h"

namespace tablebot::host {

int RunRepairCommand(int argc, char** argv, const std::string& config_path,
                     const std::vector<std::string>& words) {
  // A mistyped line is refused before anything is connected.
  if (const std::string problem = RepairWordsProblem(words); !problem.empty()) {
    // On standard output, where a repair word's answer always goes.
    std::printf("tablebot: --repair: %s\n", problem.c_str());
    return kExitUsage;
  }
  // A settle draws the result picture, which needs a QGuiApplication; no display is used.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QuietQtRuntimeDirectoryWarning();
  QGuiApplication qt(argc, argv);

  std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  App app(std::move(*settings));
  app.log().AddSink([](const std::string& line) {
    const std::string out = FormatConsoleLine(line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
  // Not app.Prepare(): the health listener belongs to the serving instance, whose port it
  // would try to take.
  PrepareRuntimeState(app.state(), app.settings());
  if (!app.ConnectForRepair()) {
    std::fputs(
        "tablebot: --repair: the database could not be connected (the lines above say why); "
        "nothing was changed, run it again once the database answers\n",
        stderr);
    return app.SchemaBehind() ? kExitSchema : kExitRuntimeFailure;
  }
  const std::optional<base::Status> outcome = RunRepair(app, words);
  app.ShutdownServices();
  if (!outcome) return kExitUsage;  // RepairWordsProblem let through no other word
  if (*outcome) return kExitOk;
  // A refusal here (no such member, a cancelled game) is the database's answer, not a
  // mistyped line: only input the word cannot act on is a usage error.
  return outcome->error().kind == base::ErrorKind::kInvalid ? kExitUsage : kExitRuntimeFailure;
}

}  // namespace tablebot::host
