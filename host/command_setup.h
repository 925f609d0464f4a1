// What every run-once command (audit, road, migrate, report, media upload, repair, whoami)
// does before its own work: the settings loaded, or the reason on standard error and exit
// status 2; an operator log that masks the settings' secrets and writes each line to one
// stream; for the commands that read the money, the database connected with its schema
// brought up to date.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/operator_log.h"
#include "base/settings.h"
#include "store/catalogue.h"

namespace tablebot::host {

// The settings from `config_path` and the environment; nullopt once "tablebot: <why>" is on
// standard error (the command then exits kExitUsage). Warnings are for --check-config.
std::optional<base::Settings> LoadCommandSettings(const std::string& config_path);

// Registers the settings' secrets with `log` and writes each of its lines to `out`
// (stdout or stderr), which must stay open while the log writes.
void LogCommandTo(base::OperatorLog& log, const base::Settings& settings, std::FILE* out);

// Loads the settings from `config_path`, connects the database (bringing its schema up to
// date), runs `body` with its catalogue and closes the pool; the log goes to standard
// error. `body`'s exit status; 2 for bad settings, 1 (after `unconnected`, when given) when
// the database did not answer, 5 when its schema cannot be brought to this program's
// version.
int WithConfiguredCatalogue(const std::string& config_path,
                            const std::function<int(store::Catalogue&)>& body,
                            const std::function<void()>& unconnected = nullptr);

}  // namespace tablebot::host
