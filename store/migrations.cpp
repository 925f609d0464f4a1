#include "store/migrations.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace tablebot::store {

namespace {

constexpr Migration kMigrations[] = {
// Generated from store/migrations/*.sql: {version, "NNN_name.sql", R"...(text)..."},
#include "store/migration_texts.inc"
};

// One runner per database at a time, whichever node of a cluster it runs on: the lock is a
// row (a named server lock would be local to one node). A runner that died leaves its row,
// taken over once it expires; a migration step that runs longer than that is not expected.
constexpr std::string_view kCreateLockTable =
    "CREATE TABLE IF NOT EXISTS schema_lock ("
    "name VARCHAR(64) NOT NULL, owner VARCHAR(191) NOT NULL, expires_at DATETIME(3) NOT NULL, "
    "PRIMARY KEY (name)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
constexpr std::string_view kInsertLock =
    "INSERT IGNORE INTO schema_lock (name, owner, expires_at) "
    "VALUES ('schema', ?, NOW(3) + INTERVAL 600 SECOND)";
constexpr std::string_view kTakeExpiredLock =
    "UPDATE schema_lock SET owner=?, expires_at=NOW(3) + INTERVAL 600 SECOND "
    "WHERE name='schema' AND (expires_at < NOW(3) OR owner=?)";
constexpr std::string_view kReleaseLock = "DELETE FROM schema_lock WHERE name='schema' AND owner=?";
// How long a runner waits for another one to finish.
constexpr auto kLockWait = std::chrono::seconds(60);
constexpr std::string_view kExistingTables =
    "SELECT SUM(table_name = 'schema_version') AS versioned, "
    "SUM(table_name IN ('play', 'user', 'game', 'pz_info')) AS tables "
    "FROM information_schema.tables WHERE table_schema = DATABASE()";
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    "version INT NOT NULL, applied_at DATETIME NOT NULL, PRIMARY KEY (version)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
constexpr std::string_view kCurrentVersion =
    "SELECT COALESCE(MAX(version), 0) AS version FROM schema_version";
constexpr std::string_view kRecordVersion =
    "INSERT INTO schema_version (version, applied_at) VALUES (?, NOW())";

std::string Step(const Migration& m) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", m.version);
  return std::string(number) + " (" + std::string(m.name) + ") ";
}

// Who runs this migration: host, process and a random part (two runners of one process,
// as in the tests, must not take each other's lock for their own).
std::string LockOwner() {
  char host[128] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" + std::to_string(random());
}

// Takes the lock row within kLockWait; false when another runner kept it (or on error).
bool TakeSchemaLock(Database& db, Lease& lease, const std::string& owner) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    auto inserted = db.Execute(lease, kInsertLock, {owner});
    if (!inserted) return false;
    if (*inserted > 0) return true;
    auto taken = db.Execute(lease, kTakeExpiredLock, {owner, owner});
    if (!taken) return false;
    if (*taken > 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

int LatestSchemaVersion() { return kMigrations[std::size(kMigrations) - 1].version; }

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> statements;
  enum { kCode, kQuoted, kLineComment, kBlockComment } state = kCode;
  char quote = '\0';
  size_t start = 0;
  bool has_code = false;  // the current part holds more than blanks and comments
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto end_part = [&](size_t end) {
    if (has_code) {
      // Without surrounding blanks, so the server's error positions start at the code.
      std::string_view part = sql.substr(start, end - start);
      size_t first = 0;
      while (blank(part[first])) ++first;
      size_t last = part.size();
      while (blank(part[last - 1])) --last;
      statements.emplace_back(part.substr(first, last - first));
    }
    start = end + 1;
    has_code = false;
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    switch (state) {
      case kCode:
        // "--" opens a comment only when a blank or the end follows, as on the server.
        if (c == '#' || (c == '-' && next == '-' && (i + 2 >= sql.size() || blank(sql[i + 2])))) {
          state = kLineComment;
        } else if (c == '/' && next == '*') {
          state = kBlockComment;
          ++i;
        } else if (c == ';') {
          end_part(i);
        } else if (!blank(c)) {
          has_code = true;
          if (c == '\'' || c == '"' || c == '`') {
            state = kQuoted;
            quote = c;
          }
        }
        break;
      case kQuoted:
        if (c == '\\' && quote != '`') {
          ++i;  // an escaped character, quote or not
        } else if (c == quote) {
          if (next == quote) {
            ++i;  // a doubled quote stands for itself
          } else {
            state = kCode;
          }
        }
        break;
      case kLineComment:
        if (c == '\n') state = kCode;
        break;
      case kBlockComment:
        if (c == '*' && next == '/') {
          state = kCode;
          ++i;
        }
        break;
    }
  }
  end_part(sql.size());
  return statements;
}

bool ApplyMigrations(Database& db) { return ApplyMigrations(db, Migrations()); }

std::optional<int> StoredSchemaVersion(Database& db) {
  Lease lease = db.Take();
  if (!lease) return std::nullopt;
  auto existing = db.Query(lease, kExistingTables);
  if (!existing) return std::nullopt;
  if (existing->ColumnInt("versioned") == 0) return 0;
  auto current = db.Query(lease, kCurrentVersion);
  if (!current) return std::nullopt;
  return current->ColumnInt("version");
}

bool ApplyMigrations(Database& db, std::span<const Migration> steps) {
  base::OperatorLog& log = db.log();
  Lease lease = db.Take();
  if (!lease) {
    log.AppendLog(base::LogLevel::kError,
                  "database migration not run: no database connection (check [database] and that "
                  "the server answers)");
    return false;
  }
  // A step depends on its session (its variables, the lock): a lost connection must
  // fail the step, not carry on in a new session.
  NoReconnect no_reconnect(lease);

  // A database already at the latest version needs no lock, nor the right to write one: a
  // bot whose account may not change tables still starts on a current schema.
  const int latest = steps.empty() ? 0 : steps.back().version;
  {
    auto existing = db.Query(lease, kExistingTables);
    if (existing && existing->ColumnInt("versioned") > 0) {
      auto current = db.Query(lease, kCurrentVersion);
      if (current && current->ColumnInt("version") == latest) {
        log.AppendLog("database schema is up to date (version " + std::to_string(latest) + ")");
        return true;
      }
    }
  }
  const std::string owner = LockOwner();
  if (!db.ExecuteText(lease, kCreateLockTable) || !TakeSchemaLock(db, lease, owner)) {
    log.AppendLog(base::LogLevel::kError,
                  "database migration not run: another migration held the lock past the wait; "
                  "run --migrate again once it has ended");
    return false;
  }
  struct Unlock {
    Database& db;
    Lease& lease;
    const std::string& owner;
    base::OperatorLog& log;
    ~Unlock() {
      if (const auto released = db.Execute(lease, kReleaseLock, {owner}); !released) {
        log.AppendLog(base::LogLevel::kWarn,
                      "database migration: the schema lock could not be released (" +
                          released.error().reason +
                          "); another migration waits until it expires (600 s)");
      }
    }
  } unlock{db, lease, owner, log};

  // Created only when missing (see above).
  auto existing = db.Query(lease, kExistingTables);
  if (!existing ||
      (existing->ColumnInt("versioned") == 0 && !db.ExecuteText(lease, kCreateVersionTable))) {
    log.AppendLog(base::LogLevel::kError,
                  "database migration not run: the table schema_version could not be read or "
                  "created (check the account's CREATE right)");
    return false;
  }
  const bool unrecorded =
      existing->ColumnInt("versioned") == 0 && existing->ColumnInt("tables") > 0;
  auto current_row = db.Query(lease, kCurrentVersion);
  if (!current_row) {
    log.AppendLog(base::LogLevel::kError,
                  "database migration not run: the table schema_version could not be read");
    return false;
  }
  const int current = current_row->ColumnInt("version");

  if (current > latest) {
    log.AppendLog(base::LogLevel::kWarn, "database schema version " + std::to_string(current) +
                                             " is newer than this program's " +
                                             std::to_string(latest) +
                                             ": nothing migrated (is an older build running?)");
    return true;
  }
  if (current == latest) {
    log.AppendLog("database schema is up to date (version " + std::to_string(current) + ")");
    return true;
  }
  if (unrecorded) {
    log.AppendLog(
        "database has tables but no schema_version: each step is checked in turn and what "
        "exists is kept");
  }
  int last_good = current;
  for (const Migration& step : steps) {
    if (step.version <= current) continue;
    for (const std::string& statement : SplitStatements(step.sql)) {
      const base::Status done = db.ExecuteText(lease, statement, /*quiet=*/true);
      if (!done) {
        log.AppendLog(base::LogLevel::kError,
                      "database migration " + Step(step) + "failed: " + done.error().reason +
                          "; the schema stays at version " + std::to_string(last_good));
        return false;
      }
    }
    if (!db.Execute(lease, kRecordVersion, {int32_t{step.version}})) {
      log.AppendLog(base::LogLevel::kError, "database migration " + Step(step) +
                                                "ran but could not be recorded in "
                                                "schema_version; --migrate checks it again");
      return false;
    }
    last_good = step.version;
    log.AppendLog("database migration " + Step(step) + "done");
  }
  return true;
}

}  // namespace tablebot::store
