#include "host/command_setup.h"

#include "host/exit_status.h"
#include "store/database.h"
#include "store/migrations.h"

namespace tablebot::host {

std::optional<base::Settings> LoadCommandSettings(const std::string& config_path) {
  base::SettingsLoad load = base::LoadSettings(config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return std::nullopt;
  }
  return std::move(load.settings);
}

void LogCommandTo(base::OperatorLog& log, const base::Settings& settings, std::FILE* out) {
  for (std::string& secret : base::SecretValues(settings)) log.AddSecret(std::move(secret));
  log.AddSink([out](const std::string& line) { std::fprintf(out, "%s\n", line.c_str()); });
}

int WithConfiguredCatalogue(const std::string& config_path,
                            const std::function<int(store::Catalogue&)>& body,
                            const std::function<void()>& unconnected) {
  const std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  base::OperatorLog log;
  LogCommandTo(log, *settings, stderr);
  store::Database db(log);
  if (db.ConnectPool(settings->database) <= 0) {
    if (unconnected) unconnected();
    return kExitRuntimeFailure;
  }
  if (!store::ApplyMigrations(db)) return kExitSchema;
  store::Catalogue catalogue(db);
  const int status = body(catalogue);
  db.ClosePool();
  return status;
}

}  // namespace tablebot::host
