#include "tests/support/test_database.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/operator_log.h"
#include "store/database.h"
#include "store/migrations.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// One connection with multi-statement support; closed by the destructor.
class Connection {
 public:
  explicit Connection(const base::DatabaseSettings& db, bool with_database = true) {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    handle_ = mysql_init(nullptr);
    if (handle_ == nullptr) return;
    mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const bool socket = !db.socket.empty();
    if (socket) {
      unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
      mysql_options(handle_, MYSQL_OPT_PROTOCOL, &protocol);
    }
    if (mysql_real_connect(handle_, socket ? "localhost" : db.host.c_str(), db.user.c_str(),
                           db.password.c_str(), with_database ? db.name.c_str() : nullptr,
                           socket ? 0 : db.port, socket ? db.socket.c_str() : nullptr,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
      error_ = mysql_error(handle_);
      mysql_close(handle_);
      handle_ = nullptr;
    }
  }
  ~Connection() {
    if (handle_ != nullptr) mysql_close(handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // Runs every statement of `sql`; collects the rows of the last result set.
  bool Run(const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr) {
    if (handle_ == nullptr) return false;
    if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
      error_ = mysql_error(handle_);
      return false;
    }
    for (;;) {
      if (MYSQL_RES* result = mysql_store_result(handle_)) {
        if (rows != nullptr) {
          rows->clear();
          unsigned int fields = mysql_num_fields(result);
          while (MYSQL_ROW row = mysql_fetch_row(result)) {
            unsigned long* lengths = mysql_fetch_lengths(result);
            std::vector<std::string> values;
            for (unsigned int i = 0; i < fields; ++i) {
              values.push_back(row[i] == nullptr ? "NULL" : std::string(row[i], lengths[i]));
            }
            rows->push_back(std::move(values));
          }
        }
        mysql_free_result(result);
      } else if (mysql_field_count(handle_) != 0) {
        error_ = mysql_error(handle_);
        return false;
      }
      int next = mysql_next_result(handle_);
      if (next < 0) return true;
      if (next > 0) {
        error_ = mysql_error(handle_);
        return false;
      }
    }
  }

 private:
  MYSQL* handle_ = nullptr;
  std::string error_;
};

std::string SafeLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (out.size() >= 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '_';
    }
  }
  return out;
}

// A new database without tables into `db`; false (and a test failure) when it could not
// be made.
bool MakeDatabase(const std::string& label, base::DatabaseSettings& db, std::string dir = "") {
  if (dir.empty()) {
    const char* dir_env = std::getenv("TABLEBOT_TEST_DB_DIR");
    if (dir_env == nullptr || *dir_env == '\0') {
      ADD_FAILURE() << "TABLEBOT_TEST_DB_DIR is not set: run this test through ctest "
                       "(fixture mariadb) or start scripts/test-db.sh yourself";
      return false;
    }
    dir = dir_env;
  }
  db.socket = Trimmed(ReadFile(dir + "/socket"));
  db.port = std::atoi(Trimmed(ReadFile(dir + "/port")).c_str());
  db.host = "127.0.0.1";
  db.user = Trimmed(ReadFile(dir + "/user"));
  db.password = Trimmed(ReadFile(dir + "/password"));
  db.pool_size = 4;
  db.acquire_timeout_ms = 5000;
  if (db.socket.empty() || db.user.empty()) {
    ADD_FAILURE() << "no test database server described in " << dir
                  << " (did the mariadb fixture run?)";
    return false;
  }

  static std::atomic<int> counter{0};
  db.name = "t_" + SafeLabel(label) + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter.fetch_add(1));

  Connection admin(db, /*with_database=*/false);
  if (!admin.ok()) {
    ADD_FAILURE() << "cannot reach the test database server: " << admin.error();
    return false;
  }
  if (!admin.Run("DROP DATABASE IF EXISTS `" + db.name + "`; CREATE DATABASE `" + db.name +
                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin")) {
    ADD_FAILURE() << "cannot create database " << db.name << ": " << admin.error();
    return false;
  }
  return true;
}

}  // namespace

base::DatabaseSettings MigratedDatabase(const std::string& label, const std::string& dir);

base::DatabaseSettings EmptyDatabase(const std::string& label) {
  base::DatabaseSettings db;
  MakeDatabase(label, db);
  return db;
}

// A database made by MakeDatabase and brought to the current schema by the migrations.
base::DatabaseSettings MigratedDatabase(const std::string& label, const std::string& dir) {
  base::DatabaseSettings db;
  if (!MakeDatabase(label, db, dir)) return db;
  base::OperatorLog log;
  store::Database pool(log);
  base::DatabaseSettings one = db;
  one.pool_size = 1;
  if (pool.ConnectPool(one) != 1 || !store::ApplyMigrations(pool)) {
    std::string lines;
    for (const auto& line : log.Lines()) lines += "\n  " + line;
    ADD_FAILURE() << "cannot bring database " << db.name << " to the current schema:" << lines;
  }
  return db;
}

base::DatabaseSettings FreshDatabase(const std::string& label) {
  return MigratedDatabase(label, "");
}

namespace {

bool RunDatabaseScript(const std::string& action, const std::string& dir) {
  const std::string command = "bash '" + ProjectSourceDir() + "/scripts/test-db.sh' " + action +
                              " '" + dir + "' >>'" + dir + ".log' 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

PrivateDatabaseServer::PrivateDatabaseServer() : dir_(MakeTempDir("private-db")) {
  ok_ = RunDatabaseScript("start", dir_);
  if (!ok_) ADD_FAILURE() << "the private database server did not start (log: " << dir_ << ".log)";
}

PrivateDatabaseServer::~PrivateDatabaseServer() {
  RunDatabaseScript("stop", dir_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PrivateDatabaseServer::Down() { return RunDatabaseScript("down", dir_); }
bool PrivateDatabaseServer::Up() { return RunDatabaseScript("up", dir_); }

base::DatabaseSettings PrivateDatabaseServer::FreshDatabase(const std::string& label) {
  return MigratedDatabase(label, dir_);
}

bool ExecSql(const base::DatabaseSettings& db, const std::string& sql) {
  Connection connection(db);
  if (!connection.ok() || !connection.Run(sql)) {
    ADD_FAILURE() << "SQL failed: " << connection.error() << "\n  in: " << sql;
    return false;
  }
  return true;
}

std::vector<std::vector<std::string>> QueryRows(const base::DatabaseSettings& db,
                                                const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  Connection connection(db);
  if (!connection.ok() || !connection.Run(sql, &rows)) {
    ADD_FAILURE() << "SQL failed: " << connection.error() << "\n  in: " << sql;
    rows.clear();
  }
  return rows;
}

std::string QueryValue(const base::DatabaseSettings& db, const std::string& sql) {
  auto rows = QueryRows(db, sql);
  if (rows.empty() || rows.front().empty()) return "";
  return rows.front().front();
}

std::string SqlLiteral(const std::string& value) {
  std::string escaped(value.size() * 2 + 1, '\0');
  escaped.resize(mysql_escape_string(escaped.data(), value.data(), value.size()));
  return "'" + escaped + "'";
}

bool SeedMember(const base::DatabaseSettings& db, const std::string& userid, const std::string& yue,
                const std::string& liushui) {
  // The balance arrives as an opening balance in the ledger, as a member added by the
  // operator would, so that the audit can explain it.
  return ExecSql(db, "REPLACE INTO user (userid, yue, liushui) VALUES (" + SqlLiteral(userid) +
                         ", " + SqlLiteral(yue) + ", " + SqlLiteral(liushui) +
                         "); REPLACE INTO ledger (userid, amount, kind, cause, time) VALUES (" +
                         SqlLiteral(userid) + ", " + SqlLiteral(yue) + ", 'opening', " +
                         SqlLiteral("opening:" + userid) + ", NOW())");
}

bool SeedConfig(const base::DatabaseSettings& db, const ConfigRow& row) {
  auto n = [](int v) { return std::to_string(v); };
  return ExecSql(
      db,
      "DELETE FROM pz_info; INSERT INTO pz_info (fuzhushuru, anniuyangshi, cishuxianzhi, "
      "fengpanjinyan, kefu1, kefu2, shangxiafengongqun, usdt, huiwangzhanghu, huiwanghuming, "
      "dankexiazhu, danbianxiazhu, wsUrl, wsToken) VALUES (" +
          SqlLiteral(row.fuzhushuru) + ", " + SqlLiteral(row.anniuyangshi) + ", " +
          n(row.cishuxianzhi) + ", " + n(row.fengpanjinyan) + ", " + SqlLiteral(row.kefu1) + ", " +
          SqlLiteral(row.kefu2) + ", " + SqlLiteral(row.shangxiafengongqun) + ", " +
          SqlLiteral(row.usdt) + ", " + SqlLiteral(row.huiwangzhanghu) + ", " +
          SqlLiteral(row.huiwanghuming) + ", " + n(row.dankexiazhu) + ", " + n(row.danbianxiazhu) +
          ", " + SqlLiteral(row.wsUrl) + ", " + SqlLiteral(row.wsToken) + ")");
}

bool LoadSqlFile(const base::DatabaseSettings& db, const std::string& relative_path) {
  const std::string path = SourceDir() + "/" + relative_path;
  const std::string sql = ReadFile(path);
  if (sql.empty()) {
    ADD_FAILURE() << "cannot read " << path << " (is TABLEBOT_SOURCE_DIR set?)";
    return false;
  }
  return ExecSql(db, sql);
}

int WithBenchServer(std::string& db_dir, const std::string& label,
                    const std::function<int()>& run) {
  const std::string script = ProjectSourceDir() + "/scripts/test-db.sh";
  const bool own_server = db_dir.empty();
  if (own_server) {
    db_dir = (std::filesystem::temp_directory_path() /
              ("tablebot-" + label + "-" + std::to_string(::getpid())))
                 .string();
    if (std::system(("bash '" + script + "' start '" + db_dir + "' >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "could not start the database server (%s)\n", script.c_str());
      return 1;
    }
  }
  const int rc = run();
  if (own_server) {
    std::system(("bash '" + script + "' stop '" + db_dir + "' >/dev/null").c_str());
    std::filesystem::remove_all(db_dir);
  }
  return rc;
}

}  // namespace tablebot::testing
