#include "host/road_command.h"

#include <charconv>
#include <cstdio>

#include "base/operator_log.h"
#include "base/settings.h"
#include "core/roads.h"
#include "store/database.h"
#include "store/migrations.h"

namespace tablebot::host {

base::Outcome<std::vector<std::string>> RoadLines(store::Catalogue& catalogue,
                                                  std::optional<int64_t> shoe) {
  if (!shoe) {
    const base::Outcome<int64_t> current = catalogue.CurrentShoe();
    if (!current) return current.error();
    shoe = *current;
  }
  const auto results = catalogue.ShoeResults(*shoe);
  if (!results) return results.error();
  std::vector<core::GameOutcome> games;
  for (const std::string& codes : *results) {
    if (const std::optional<core::GameOutcome> game = core::OutcomeOfCodes(codes)) {
      games.push_back(*game);
    }
  }
  const core::Roads roads = core::ComputeRoads(games);
  std::vector<std::string> lines = {"shoe " + std::to_string(*shoe) + ": " +
                                    core::CountsText(roads.counts)};
  const std::string text = core::RoadText(roads);
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<int64_t> ParseShoe(const std::string& text) {
  int64_t shoe = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, shoe);
  if (error != std::errc() || at != end || shoe <= 0) return std::nullopt;
  return shoe;
}

int RunRoadCommand(const std::string& config_path, std::optional<int64_t> shoe) {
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
  const auto lines = RoadLines(catalogue, shoe);
  db.ClosePool();
  if (!lines) {
    std::fprintf(stderr, "tablebot: the roads could not be read: %s\n",
                 lines.error().reason.c_str());
    return 2;
  }
  for (const std::string& line : *lines) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace tablebot::host
