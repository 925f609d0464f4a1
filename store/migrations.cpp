#include "store/migrations.h"

#include <cstdio>

namespace tablebot::store {

namespace {

constexpr Migration kMigrations[] = {
// Generated from store/migrations/*.sql: {version, "NNN_name.sql", R"...(text)..."},
#include "store/migration_texts.inc"
};

// One runner per database at a time; the lock name is at most 64 characters.
constexpr std::string_view kTakeLock =
    "SELECT GET_LOCK(LEFT(CONCAT('tablebot.schema.', DATABASE()), 64), 60) AS got";
constexpr std::string_view kReleaseLock =
    "SELECT RELEASE_LOCK(LEFT(CONCAT('tablebot.schema.', DATABASE()), 64)) AS released";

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
  return std::string(number) + "（" + std::string(m.name) + "）";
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
    log.AppendLog(
        base::LogLevel::kError,
        "数据库结构迁移未执行：没有可用的数据库连接 — database migration not run: no connection");
    return false;
  }
  // A step depends on its session (its variables, the lock): a lost connection must
  // fail the step, not carry on in a new session.
  NoReconnect no_reconnect(lease);

  auto locked = db.Query(lease, kTakeLock);
  if (!locked || locked->ColumnText("got") != "1") {
    log.AppendLog(base::LogLevel::kError,
                  "数据库结构迁移未执行：等待另一个迁移结束超时 — database migration not run: "
                  "another migration holds the lock");
    return false;
  }
  struct Unlock {
    Database& db;
    Lease& lease;
    ~Unlock() { db.Query(lease, kReleaseLock); }
  } unlock{db, lease};

  // Created only when missing: a database user with no right to change tables (the
  // least a running bot needs) then still connects to a current schema.
  auto existing = db.Query(lease, kExistingTables);
  if (!existing ||
      (existing->ColumnInt("versioned") == 0 && !db.ExecuteText(lease, kCreateVersionTable))) {
    log.AppendLog(base::LogLevel::kError,
                  "数据库结构迁移未执行：无法读取或建立 schema_version — database migration not "
                  "run: schema_version unusable");
    return false;
  }
  const bool unrecorded =
      existing->ColumnInt("versioned") == 0 && existing->ColumnInt("tables") > 0;
  auto current_row = db.Query(lease, kCurrentVersion);
  if (!current_row) {
    log.AppendLog(base::LogLevel::kError,
                  "数据库结构迁移未执行：无法读取 schema_version — database migration not run: "
                  "schema_version unreadable");
    return false;
  }
  const int current = current_row->ColumnInt("version");
  const int latest = steps.empty() ? 0 : steps.back().version;

  if (current > latest) {
    log.AppendLog(base::LogLevel::kWarn, "数据库结构版本 " + std::to_string(current) +
                                             " 比本程序认识的版本 " + std::to_string(latest) +
                                             " 新：不做迁移");
    return true;
  }
  if (current == latest) {
    log.AppendLog("数据库结构已是最新（版本 " + std::to_string(current) + "）");
    return true;
  }
  if (unrecorded) {
    log.AppendLog("数据库已有数据表但没有版本记录：逐步核对，已有的结构保持不变");
  }
  int last_good = current;
  for (const Migration& step : steps) {
    if (step.version <= current) continue;
    for (const std::string& statement : SplitStatements(step.sql)) {
      const base::Status done = db.ExecuteText(lease, statement, /*quiet=*/true);
      if (!done) {
        log.AppendLog(base::LogLevel::kError, "数据库结构迁移 " + Step(step) + "失败：" +
                                                  done.error().reason + "；结构停在版本 " +
                                                  std::to_string(last_good) +
                                                  " — database migration failed");
        return false;
      }
    }
    if (!db.Execute(lease, kRecordVersion, {int32_t{step.version}})) {
      log.AppendLog(base::LogLevel::kError, "数据库结构迁移 " + Step(step) +
                                                "已执行，但未能记入 schema_version — database "
                                                "migration not recorded");
      return false;
    }
    last_good = step.version;
    log.AppendLog("数据库结构迁移 " + Step(step) + "已完成");
  }
  return true;
}

}  // namespace tablebot::store
