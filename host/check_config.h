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

namespace tablebot::host {

// One line per check on standard output: "ok", "warn" or "FAIL", what was checked, and
// what was found. Checked: the settings (types and ranges), the settings that the
// commands of `run` need (default db,feed,server-start), the files the settings name
// (certificate and key readable and matching, CA files, the title image, the picture
// directory writable), the database (reachable, schema at this program's version, the
// configuration row), the webhook address (host name and port), the feed (when `run` has
// the feed word: the row's address opened with its token, the table's Login awaited, closed
// again), the Bot token (getMe) and the media ids still empty.
// `file_must_exist`: the file was named on the command line, so its absence is a failure.
// Returns 0 when nothing failed, 1 otherwise.
int RunCheckConfig(const std::string& config_path, const std::vector<std::string>& run,
                   bool file_must_exist);

// Brings the database to this program's schema version, logging each step to standard
// output. 0 done, 1 failed, 2 the settings could not be read.
int RunMigrateCommand(const std::string& config_path);

}  // namespace tablebot::host
