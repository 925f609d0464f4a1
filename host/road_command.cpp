#include "host/road_command.h"

#include <charconv>
#include <cstdio>

#include "core/roads.h"
#include "host/command_setup.h"
#include "host/exit_status.h"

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
  return WithConfiguredCatalogue(config_path, [shoe](store::Catalogue& catalogue) {
    const auto lines = RoadLines(catalogue, shoe);
    if (!lines) {
      std::fprintf(stderr, "tablebot: the roads could not be read: %s\n",
                   lines.error().reason.c_str());
      return kExitRuntimeFailure;
    }
    for (const std::string& line : *lines) std::printf("%s\n", line.c_str());
    return kExitOk;
  });
}

}  // namespace tablebot::host
