// The run's throwaway MariaDB server (CTest fixture `mariadb`, scripts/test-db.sh).
//
// A test that needs the database is registered with NEEDS_DB and calls FreshDatabase:
// each call creates a new, empty database with the project's schema, so tests never see
// each other's rows. The schema comes from the program's own migrations; everything
// else here talks to the server through Connector/C directly, not through
// store::Database, so a fault in the pool cannot hide a fault in a test.
// A failure is reported with ADD_FAILURE and the function returns an empty or false
// result; the calling test then fails rather than crashes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace tablebot::testing {

// Settings for a new database named after `label` (plus a unique suffix), brought to
// the latest schema version by store::ApplyMigrations. Uses the server whose details the fixture
// wrote into the directory named by TABLEBOT_TEST_DB_DIR; connects over its Unix socket (host and
// port are filled in too: clear `socket` to use loopback TCP). pool_size is 4 and
// acquire_timeout_ms 5000; change them before ConnectPool as the test needs.
base::DatabaseSettings FreshDatabase(const std::string& label);
// As FreshDatabase, without any table: for tests of the migrations themselves.
base::DatabaseSettings EmptyDatabase(const std::string& label);

// A MariaDB server of one test's own (scripts/test-db.sh in a temporary directory), which
// the test may take down and bring back up on the same data, socket and port: a database
// outage as a test input. Stopped and removed by the destructor.
class PrivateDatabaseServer {
 public:
  PrivateDatabaseServer();
  ~PrivateDatabaseServer();
  PrivateDatabaseServer(const PrivateDatabaseServer&) = delete;
  PrivateDatabaseServer& operator=(const PrivateDatabaseServer&) = delete;

  bool ok() const { return ok_; }
  bool Down();
  bool Up();
  // A new database on this server at the current schema.
  base::DatabaseSettings FreshDatabase(const std::string& label);

 private:
  std::string dir_;
  bool ok_ = false;
};

// Runs one or more statements (separated by ";"). False (and a test failure) on error.
bool ExecSql(const base::DatabaseSettings& db, const std::string& sql);

// Rows of a query; SQL NULL reads as "NULL". Empty (and a test failure) on error.
std::vector<std::vector<std::string>> QueryRows(const base::DatabaseSettings& db,
                                                const std::string& sql);
// The first column of the first row ("" when there is no row, "NULL" for SQL NULL).
std::string QueryValue(const base::DatabaseSettings& db, const std::string& sql);

// `value` as an SQL string literal, quotes included.
std::string SqlLiteral(const std::string& value);

// Inserts (or replaces) one member row.
bool SeedMember(const base::DatabaseSettings& db, const std::string& userid, const std::string& yue,
                const std::string& liushui = "0");

// The one pz_info row (replaces any earlier one).
struct ConfigRow {
  std::string fuzhushuru;
  std::string anniuyangshi;
  int cishuxianzhi = 0;
  int fengpanjinyan = 0;
  std::string kefu1 = "@kefu_example";
  std::string kefu2;
  std::string shangxiafengongqun;
  std::string usdt;
  std::string huiwangzhanghu;
  std::string huiwanghuming;
  int dankexiazhu = 100000;
  int danbianxiazhu = 50000;
  std::string wsUrl = "ws://127.0.0.1:9400";
  std::string wsToken = "demo-token";
};
bool SeedConfig(const base::DatabaseSettings& db, const ConfigRow& row);

// Runs a file of statements from the source tree, e.g. "store/example_config.sql".
bool LoadSqlFile(const base::DatabaseSettings& db, const std::string& relative_path);

// For the benches: runs `run` against the server of `db_dir`; when `db_dir` is empty, first
// starts a throwaway server (scripts/test-db.sh) in a temporary directory named after
// `label`, points `db_dir` at it, and stops and removes it afterwards. `run`'s status, or 1
// when the server did not start.
int WithBenchServer(std::string& db_dir, const std::string& label, const std::function<int()>& run);

}  // namespace tablebot::testing
