// The checks an operator runs before going live, and the schema update for a database
// user that is not allowed to change tables itself:
//
//   tablebot --check-config [--config PATH] [--run LIST]
//   tablebot --migrate [--config PATH]
//
// Both read the settings as the program would (file, then TABLEBOT_* variables) and
// never print a secret.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"

namespace tablebot::host {

// One line per check on standard output: "ok", "warn" or "FAIL", what was checked, and
// what was found. Checked: the settings (types and ranges), the settings that the
// commands of `run` need (default db,feed,server-start), the files the settings name
// (certificate and key readable and matching, CA files, the title image, the picture
// directory writable), the database (reachable, schema at this program's version, the
// configuration row), the webhook address (host name and port), the feed (when `run` has
// the feed word: the row's address opened with its token, the table's Login awaited, closed
// again; a line says when it cannot be checked), the Bot token (getMe) and its privacy mode,
// the webhook certificate's names against webhook.host_name, the webhook port against the
// health port, and the media ids still empty. Every FAIL line says what to do.
// `file_must_exist`: the file was named on the command line, so its absence is a failure.
// Returns 0 when nothing failed; else 2 when a setting failed, 5 when only the schema (and
// peers) did, 1 when only a peer did not answer (host/exit_status.h).
int RunCheckConfig(const std::string& config_path, const std::vector<std::string>& run,
                   bool file_must_exist);

// Brings the database to this program's schema version, logging each step to standard
// output. 0 done, 1 failed, 2 the settings could not be read.
int RunMigrateCommand(const std::string& config_path);

// The sentence that refuses a webhook port the health listener takes as well; "" when
// the two differ (or there is no health listener).
std::string WebhookPortClash(const base::Settings& settings);

}  // namespace tablebot::host
