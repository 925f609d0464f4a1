// Schema migrations: the numbered steps in store/migrations/NNN_name.sql, compiled into
// the program (the build turns each file into a string), so a binary finds its schema
// wherever it runs from.
//
// ApplyMigrations brings the pool's database to the latest step and records each step
// in schema_version (version, applied_at). Every step holds when run again, which is how
// a database made before schema_version existed (tables present, no record) reaches the
// latest version: its steps run, change nothing that is already there, and are recorded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace tablebot::store {

struct Migration {
  int version = 0;        // from the file name's number; 1, 2, ... without gaps
  std::string_view name;  // the file name, for the log
  std::string_view sql;   // statements, each ending with ";"
};

// The compiled-in steps, by ascending version.
std::span<const Migration> Migrations();
int LatestSchemaVersion();

// Brings the database of a connected pool to the last of `steps` (by default the
// compiled-in ones), step by step, on one connection. Concurrent runners on the same
// database take turns, on one server or across the nodes of a cluster (a row in
// schema_lock; a database already current takes no lock). Logs one line per applied step, or one
// line when the database is already current. A failing step logs its number and the server's
// message and stops; schema_version then names the last step that succeeded. A database
// recorded at a later version than the program knows is left alone (logged, true).
// False on any failure, including no connection.
bool ApplyMigrations(Database& db);
bool ApplyMigrations(Database& db, std::span<const Migration> steps);

// The version schema_version records, without changing anything: 0 when the database has
// no schema_version table, nullopt when it could not be read.
std::optional<int> StoredSchemaVersion(Database& db);

// The statements of a migration file: split at each ";" outside quotes and comments;
// parts holding only comments and blanks are dropped.
std::vector<std::string> SplitStatements(std::string_view sql);

}  // namespace tablebot::store
