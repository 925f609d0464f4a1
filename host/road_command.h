// The roads as text for operators and scripts: `tablebot --road [SHOE]` and the console word
// `road [SHOE]` print the current shoe's roads (or the named shoe's) in the text form of
// core::RoadText, after one line naming the shoe and its counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "store/catalogue.h"

namespace tablebot::host {

// "shoe N: games G: B .. P .. T .. Bb .. Pp .." then the five road lines; for the current
// shoe when `shoe` is empty. An error when the store could not be read.
base::Outcome<std::vector<std::string>> RoadLines(store::Catalogue& catalogue,
                                                  std::optional<int64_t> shoe);

// A shoe named on a command line or console: a positive decimal; nullopt otherwise.
std::optional<int64_t> ParseShoe(const std::string& text);

// Non-interactive: loads the settings from `config_path`, connects the database (bringing
// its schema up to date, as --audit does) and prints the lines on standard output. Exit 0
// printed, 2 could not run.
int RunRoadCommand(const std::string& config_path, std::optional<int64_t> shoe);

}  // namespace tablebot::host
