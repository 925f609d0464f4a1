#include "host/audit_command.h"

#include <cstdio>

#include "base/operator_log.h"
#include "base/settings.h"
#include "store/database.h"
#include "store/migrations.h"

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

int WithConfiguredCatalogue(const std::string& config_path,
                            const std::function<int(store::Catalogue&)>& body) {
  base::SettingsLoad load = base::LoadSettings(config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return 2;
  }
  base::OperatorLog log;
  for (std::string& secret : base::SecretValues(load.settings)) log.AddSecret(std::move(secret));
  log.AddSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  store::Database db(log);
  if (db.ConnectPool(load.settings.database) <= 0 || !store::ApplyMigrations(db)) return 2;
  store::Catalogue catalogue(db);
  const int status = body(catalogue);
  db.ClosePool();
  return status;
}

int RunAuditCommand(const std::string& config_path) {
  return WithConfiguredCatalogue(config_path, [](store::Catalogue& catalogue) {
    const store::AuditReport report = catalogue.Audit();
    for (const std::string& line : AuditLines(report)) std::printf("%s\n", line.c_str());
    if (!report.ran) return 2;
    return report.Holds() ? 0 : 1;
  });
}

}  // namespace tablebot::host
