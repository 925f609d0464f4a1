#include "host/audit_command.h"

#include <cstdio>

#include "host/command_setup.h"
#include "host/exit_status.h"

namespace tablebot::host {

std::vector<std::string> AuditLines(const store::AuditReport& report) {
  std::vector<std::string> lines;
  if (!report.ran) {
    lines.push_back("audit: could not read the database (is it connected?)");
    return lines;
  }
  for (const std::string& problem : report.problems)
    lines.push_back("audit: DISAGREES: " + problem);
  const std::string counted = std::to_string(report.members) + " members, " +
                              std::to_string(report.games) + " games, " +
                              std::to_string(report.bets) + " bets";
  lines.push_back(report.Holds() ? "audit: holds (" + counted + ")"
                                 : "audit: " + std::to_string(report.problems.size()) +
                                       " disagreements (" + counted + ")");
  return lines;
}

int RunAuditCommand(const std::string& config_path) {
  return WithConfiguredCatalogue(
      config_path,
      [](store::Catalogue& catalogue) {
        const store::AuditReport report = catalogue.Audit();
        for (const std::string& line : AuditLines(report)) std::printf("%s\n", line.c_str());
        // Disagreements are a finding the lines above name; a script tells them from a database
        // that did not answer by those lines.
        if (!report.ran) return kExitRuntimeFailure;
        return report.Holds() ? kExitOk : kExitRuntimeFailure;
      },
      [] {
        // The report's last line says the database did not answer, as when it fails mid-audit.
        for (const std::string& line : AuditLines(store::AuditReport{}))
          std::printf("%s\n", line.c_str());
      });
}

}  // namespace tablebot::host
