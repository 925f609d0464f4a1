// The schema migrations against the run's throwaway MariaDB.
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::EmptyDatabase;
using testing::ExecSql;
using testing::QueryRows;
using testing::QueryValue;

const std::vector<std::string> kTables = {"play", "user", "game", "pz_info", "schema_version"};

// Every table as the server describes it, without the AUTO_INCREMENT counter and with
// its keys in name order (a rebuilt index moves to the end of the list).
std::vector<std::string> SchemaOf(const base::DatabaseSettings& db) {
  std::vector<std::string> schema;
  for (const auto& table : kTables) {
    auto rows = QueryRows(db, "SHOW CREATE TABLE " + table);
    if (rows.empty()) {
      schema.push_back("(missing " + table + ")");
      continue;
    }
    std::string create = rows[0][1];
    if (auto counter = create.find(" AUTO_INCREMENT="); counter != std::string::npos) {
      create.erase(counter, create.find(' ', counter + 1) - counter);
    }
    std::istringstream text(create);
    std::string described, line;
    std::vector<std::string> keys;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == ',') line.pop_back();
      if (line.rfind("  KEY ", 0) == 0) {
        keys.push_back(line);
      } else {
        described += line + "\n";
      }
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) described += key + "\n";
    schema.push_back(described);
  }
  return schema;
}

std::string Versions(const base::DatabaseSettings& db) {
  return QueryValue(db, "SELECT group_concat(version ORDER BY version) FROM schema_version");
}

std::string VersionsUpTo(int last) {
  std::string text;
  for (int v = 1; v <= last; ++v) text += (v > 1 ? "," : "") + std::to_string(v);
  return text;
}

std::string IndexColumns(const base::DatabaseSettings& db, const std::string& index) {
  return QueryValue(db,
                    "SELECT group_concat(column_name ORDER BY seq_in_index) FROM "
                    "information_schema.statistics WHERE table_schema = DATABASE() AND "
                    "table_name = 'play' AND index_name = '" +
                        index + "'");
}

// Runs the migrations through a pool of its own, as the program does after connecting.
bool Migrate(const base::DatabaseSettings& settings, base::OperatorLog& log,
             std::span<const Migration> steps = Migrations()) {
  Database db(log);
  base::DatabaseSettings one = settings;
  one.pool_size = 1;
  if (db.ConnectPool(one) != 1) return false;
  return ApplyMigrations(db, steps);
}

TEST(MigrationsTest, EmptyDatabaseReachesTheLatestVersionAndASecondRunChangesNothing) {
  auto settings = EmptyDatabase("migrate_fresh");
  base::OperatorLog log;
  ASSERT_TRUE(Migrate(settings, log));
  EXPECT_EQ(Versions(settings), VersionsUpTo(LatestSchemaVersion()));
  ASSERT_EQ(log.Lines().size(), Migrations().size());  // one line per step
  EXPECT_TRUE(log.Contains("database migration 001 (001_schema.sql) done"));
  EXPECT_EQ(IndexColumns(settings, "play_ju_fangwei"), "ju,fangwei,jine");
  EXPECT_EQ(IndexColumns(settings, "play_ju_userid"), "ju,userid,fangwei,jine");

  const auto schema = SchemaOf(settings);
  const auto recorded = QueryRows(settings, "SELECT version, applied_at FROM schema_version");
  base::OperatorLog again;
  ASSERT_TRUE(Migrate(settings, again));
  EXPECT_EQ(again.Lines(), std::vector<std::string>{"database schema is up to date (version " +
                                                    std::to_string(LatestSchemaVersion()) + ")"});
  EXPECT_EQ(SchemaOf(settings), schema);
  EXPECT_EQ(QueryRows(settings, "SELECT version, applied_at FROM schema_version"), recorded);
}

// Databases made before schema_version existed were loaded from one schema file with the
// tables and the covering indexes (kept as it was in tests/store/fixtures/schema_v0.sql).
TEST(MigrationsTest, DatabaseFromTheAllInOneSchemaFileKeepsItsRowsAndMatchesAFreshOne) {
  auto legacy = EmptyDatabase("migrate_legacy");
  ASSERT_TRUE(testing::LoadSqlFile(legacy, "tests/store/fixtures/schema_v0.sql"));
  ASSERT_TRUE(testing::LoadSqlFile(legacy, "store/example_config.sql"));
  ASSERT_TRUE(ExecSql(legacy, "INSERT INTO user (userid, yue, liushui) VALUES ('1', 1234.50, 99)"));
  ASSERT_TRUE(ExecSql(legacy,
                      "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv, peifu) "
                      "VALUES ('1', 'Ann', 'G1', '庄', 100, now(), 0.95, 95), "
                      "('1', 'Ann', 'G1', '和', 50, now(), 8, NULL); "
                      "INSERT INTO game (ju, z1) VALUES ('G1', '♠A')"));
  const auto rows_before = QueryRows(legacy, "SELECT * FROM play ORDER BY id");

  base::OperatorLog log;
  ASSERT_TRUE(Migrate(legacy, log));
  EXPECT_EQ(Versions(legacy), VersionsUpTo(LatestSchemaVersion()));
  EXPECT_TRUE(log.Contains("has tables but no schema_version"));

  auto fresh = testing::FreshDatabase("migrate_reference");
  EXPECT_EQ(SchemaOf(legacy), SchemaOf(fresh));
  EXPECT_EQ(QueryRows(legacy, "SELECT * FROM play ORDER BY id"), rows_before);
  EXPECT_EQ(QueryValue(legacy, "SELECT concat(yue, '/', liushui) FROM user"), "1234.50/99.00");
  EXPECT_EQ(QueryValue(legacy, "SELECT z1 FROM game"), "♠A");
  EXPECT_EQ(QueryValue(legacy, "SELECT dankexiazhu FROM pz_info"), "100000");
  // The ledger starts from the balances held, after the bets already booked.
  EXPECT_EQ(QueryRows(legacy, "SELECT userid, amount, kind FROM ledger"),
            (std::vector<std::vector<std::string>>{{"1", "1234.50", "opening"}}));
  EXPECT_EQ(QueryValue(legacy, "SELECT first_bet_id FROM ledger_start"), "3");
  EXPECT_EQ(QueryValue(legacy, "SELECT state FROM game"), "settled");

  base::OperatorLog again;
  ASSERT_TRUE(Migrate(legacy, again));
  EXPECT_TRUE(again.Contains("database schema is up to date"));
}

// A database made from every step's file without schema_version (as the demo makes its
// own) is adopted by running each step again: every step must hold a second time, and the
// ledger's starting point stays one row.
TEST(MigrationsTest, EveryStepRunAgainOnADatabaseThatHasItHolds) {
  auto settings = EmptyDatabase("migrate_every_step_twice");
  for (const Migration& step : Migrations()) {
    ASSERT_TRUE(testing::LoadSqlFile(settings, "store/migrations/" + std::string(step.name)))
        << step.name;
  }
  ASSERT_TRUE(ExecSql(settings,
                      "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv) "
                      "VALUES ('1', 'Ann', 'G1', '庄', 100, now(), 0.95)"));
  base::OperatorLog log;
  ASSERT_TRUE(Migrate(settings, log));
  EXPECT_EQ(Versions(settings), VersionsUpTo(LatestSchemaVersion()));
  EXPECT_EQ(QueryValue(settings, "SELECT group_concat(first_bet_id) FROM ledger_start"), "1");
}

TEST(MigrationsTest, AFailedStepStopsAtTheLastGoodVersionAndIsRetriedNextTime) {
  auto settings = EmptyDatabase("migrate_broken");
  const int latest = LatestSchemaVersion();
  const std::string number = std::to_string(latest + 1);
  std::vector<Migration> steps(Migrations().begin(), Migrations().end());
  steps.push_back({latest + 1, "9xx_broken.sql",
                   "CREATE TABLE IF NOT EXISTS extra (id INT);\n"
                   "ALTER TABLE no_such_table ADD COLUMN x INT;\n"});

  base::OperatorLog log;
  EXPECT_FALSE(Migrate(settings, log, steps));
  EXPECT_EQ(Versions(settings), VersionsUpTo(latest));
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("9xx_broken.sql"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("(1146)"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("version " + std::to_string(latest)), std::string::npos)
      << lines.back();

  // Fixed, the step runs again from its start (its first statement already holds).
  steps.back().sql = "CREATE TABLE IF NOT EXISTS extra (id INT);\nALTER TABLE extra ADD x INT;";
  base::OperatorLog fixed;
  ASSERT_TRUE(Migrate(settings, fixed, steps));
  EXPECT_EQ(Versions(settings), VersionsUpTo(latest + 1));
  EXPECT_EQ(fixed.Lines().size(), 1u);

  // A program that knows fewer steps than the database has leaves it alone.
  base::OperatorLog older;
  EXPECT_TRUE(Migrate(settings, older));
  EXPECT_TRUE(older.Contains("is newer than this program"));
  EXPECT_EQ(Versions(settings), VersionsUpTo(latest + 1));

  // No connection: nothing to run on.
  base::OperatorLog closed_log;
  Database closed(closed_log);
  EXPECT_FALSE(ApplyMigrations(closed));
  EXPECT_TRUE(closed_log.Contains("no database connection"));
}

TEST(MigrationsTest, ConcurrentRunnersTakeTurns) {
  auto settings = EmptyDatabase("migrate_race");
  base::OperatorLog logs[3];
  bool ok[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { ok[i] = Migrate(settings, logs[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok[i]) << ::testing::PrintToString(logs[i].Lines());
  EXPECT_EQ(Versions(settings), VersionsUpTo(LatestSchemaVersion()));
}

// Replication needs a key on every table and one row per game number: a database that
// holds a game number twice keeps the later rows aside, and the lock is a row every node
// sees, taken over once it has expired (its runner died).
TEST(MigrationsTest, ReplicationStepKeysEveryTableAndKeepsDuplicateGamesAside) {
  auto settings = EmptyDatabase("migrate_replication");
  const std::vector<Migration> before(Migrations().begin(), Migrations().begin() + 6);
  base::OperatorLog log;
  ASSERT_TRUE(Migrate(settings, log, before));
  ASSERT_TRUE(ExecSql(settings,
                      "INSERT INTO game (ju, z1, state) VALUES ('G1', 'a', 'settled'), "
                      "('G1', 'b', 'settled'), ('G2', 'c', 'open'), ('G1', 'd', 'settled')"));
  // A runner that died holding the lock, long ago.
  ASSERT_TRUE(ExecSql(settings,
                      "INSERT INTO schema_lock VALUES ('schema', 'gone:1:2', NOW() - INTERVAL 1 "
                      "HOUR)"));
  ASSERT_TRUE(Migrate(settings, log));
  EXPECT_EQ(Versions(settings), VersionsUpTo(LatestSchemaVersion()));
  EXPECT_EQ(QueryRows(settings, "SELECT ju, z1 FROM game ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"G1", "a"}, {"G2", "c"}}));
  EXPECT_EQ(QueryRows(settings, "SELECT ju, z1 FROM game_duplicate ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"G1", "b"}, {"G1", "d"}}));
  EXPECT_EQ(QueryValue(settings, "SELECT count(*) FROM schema_lock"), "0");
  EXPECT_EQ(QueryValue(settings,
                       "SELECT non_unique FROM information_schema.statistics WHERE table_schema "
                       "= DATABASE() AND table_name = 'game' AND index_name = 'game_ju'"),
            "0")
      << "the game number is unique";
  EXPECT_EQ(QueryValue(settings,
                       "SELECT group_concat(t.table_name) FROM information_schema.tables t "
                       "WHERE t.table_schema = DATABASE() AND NOT EXISTS (SELECT 1 FROM "
                       "information_schema.table_constraints c WHERE c.table_schema = "
                       "t.table_schema AND c.table_name = t.table_name AND c.constraint_type = "
                       "'PRIMARY KEY')"),
            "NULL")
      << "every table has a primary key";
}

TEST(MigrationsTest, SplitsStatementsOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"-- only a comment;\n\n", {}},
      {"CREATE TABLE a (x INT);\nDO 0;", {"CREATE TABLE a (x INT)", "DO 0"}},
      {"SELECT 1\n  -- the end;\n  FROM dual;\n", {"SELECT 1\n  -- the end;\n  FROM dual"}},
      {"SET @s = 'a;b''c\\';d';\nDO 1", {"SET @s = 'a;b''c\\';d'", "DO 1"}},
      {"SELECT \"x;\" AS `y;z`; # note;\n/* a; b */ DO 2;",
       {"SELECT \"x;\" AS `y;z`", "# note;\n/* a; b */ DO 2"}},
      {"SELECT 1--2;\nDO 3;", {"SELECT 1--2", "DO 3"}},  // "--" without a blank is minus minus
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitStatements(c.sql), c.statements) << c.sql;
  }
  // The compiled-in steps split into statements the server can run one by one.
  for (const auto& step : Migrations()) EXPECT_FALSE(SplitStatements(step.sql).empty());
}

}  // namespace
}  // namespace tablebot::store
