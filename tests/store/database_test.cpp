// The connection pool against the run's throwaway MariaDB server.
#include "store/database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/operator_log.h"
#include "tests/support/test_database.h"

namespace tablebot::store {
namespace {

using testing::ExecSql;
using testing::FreshDatabase;
using testing::QueryValue;

TEST(FormatAmountTest, WritesLikePercentFifteenG) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.95, "0.95"},
      {195, "195"},
      {20, "20"},
      {292, "292"},
      {142.5, "142.5"},
      {0.0000004, "0"},
      {-0.000001, "0"},
      {0.000001, "0"},
      {0.0000011, "1.1E-06"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.3"},
      {1e20, "1E+20"},
      {2147483647.0, "2147483647"},
      {123456789012345678.0, "1.23456789012346E+17"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAmount(c.value), c.text) << c.value;
}

class DatabaseTest : public ::testing::Test {
 protected:
  base::OperatorLog log_;
};

TEST_F(DatabaseTest, ConnectsTheRequestedNumberAndRunsStatements) {
  auto settings = FreshDatabase("pool_connects");
  settings.pool_size = 3;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 3);
  EXPECT_EQ(db.PoolCount(), 3);
  // Connecting again keeps the pool as it is.
  EXPECT_EQ(db.ConnectPool(settings), 3);

  Lease lease = db.Take();
  ASSERT_TRUE(lease);
  auto inserted = db.Execute(lease, "insert into user (userid,yue) values ('7','150.00')");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(*inserted, 1u);
  auto rows = db.Query(lease, "SELECT yue, NULL as n from user");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->RowCount(), 1u);
  EXPECT_EQ(rows->ColumnText("yue"), "150.00");
  EXPECT_EQ(rows->ColumnInt("yue"), 150);
  EXPECT_TRUE(rows->IsNull("n"));
  EXPECT_EQ(rows->ColumnText("n"), "");
  EXPECT_EQ(rows->ColumnText("Yue"), "");  // names match exactly
  rows->NextRow();
  EXPECT_FALSE(rows->HasRow());
  EXPECT_EQ(rows->ColumnText("yue"), "");

  // A failed statement is an error that says why, and a log line, neither with the
  // statement's values.
  const auto missing = db.Execute(lease, "insert into nosuchtable values ('secret-value')");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrorKind::kFailed);
  EXPECT_EQ(missing.error().reason.rfind("database statement failed: (1146) ", 0), 0u)
      << missing.error().reason;
  EXPECT_TRUE(log_.Contains("database statement failed: "));
  EXPECT_FALSE(log_.Contains("secret-value"));
  const auto garbled = db.Query(lease, "SELEC oops 'secret-value'");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().reason.find("secret-value"), std::string::npos);
  EXPECT_FALSE(log_.Contains("secret-value"));
  // Nor the value a refusing server quotes back.
  ASSERT_TRUE(db.Execute(lease, "insert into user (userid) values (?)", {"secret-id"}));
  const auto twice = db.Execute(lease, "insert into user (userid) values (?)", {"secret-id"});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().reason.find("(1062) Duplicate entry"), std::string::npos);
  EXPECT_EQ(twice.error().reason.find("secret-id"), std::string::npos);
  EXPECT_FALSE(log_.Contains("secret-id"));
  const auto wrong = db.Execute(lease, "update user set yue=? where userid='7'", {"secret-number"});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().reason.find("(1366)"), std::string::npos);
  EXPECT_EQ(wrong.error().reason.find("secret-number"), std::string::npos);
  EXPECT_FALSE(log_.Contains("secret-number"));
}

TEST_F(DatabaseTest, BoundValuesTravelUnchanged) {
  auto settings = FreshDatabase("pool_params");
  settings.pool_size = 1;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 1);
  Lease lease = db.Take();
  ASSERT_TRUE(lease);

  struct Case {
    Param value;
    std::string text;  // as read back; "NULL" for SQL NULL
  };
  const std::string hostile = "O'Brien \\ \"q\" 🔥 ?; -- \n";
  const std::string long_text(70000, 'x');
  const std::vector<Case> cases = {
      {hostile, hostile},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {long_text, long_text},
      {int32_t{-7}, "-7"},
      {int64_t{9223372036854775807}, "9223372036854775807"},
      {0.95, "0.95"},
      {Param::Decimal("12345678901234.56"), "12345678901234.56"},
      {Param::Null(), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto rows = db.Query(lease, "SELECT ? AS v", {c.value});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->RowCount(), 1u);
    EXPECT_EQ(rows->IsNull("v") ? "NULL" : rows->ColumnText("v"), c.text);
  }

  // Stored as sent: compared on the server, not through the pool's reading path.
  ASSERT_TRUE(db.Execute(lease, "insert into user (userid,yue) values (?,?)",
                         {hostile, Param::Decimal("1.10")}));
  EXPECT_EQ(QueryValue(settings, "SELECT hex(userid) FROM user"),
            QueryValue(settings, "SELECT hex(" + testing::SqlLiteral(hostile) + ")"));
  auto rows = db.Query(lease, "SELECT userid, yue, NOW() AS t FROM user WHERE userid=?", {hostile});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->ColumnText("userid"), hostile);
  EXPECT_EQ(rows->ColumnText("yue"), "1.10");
  EXPECT_EQ(rows->ColumnText("t").size(), 19u) << rows->ColumnText("t");

  // A value count that does not fit the statement runs nothing.
  const auto short_of_values =
      db.Execute(lease, "update user set yue=? where userid=?", {int32_t{5}});
  ASSERT_FALSE(short_of_values);
  EXPECT_EQ(short_of_values.error().kind, base::ErrorKind::kInvalid);
  EXPECT_EQ(short_of_values.error().reason, "statement parameters do not match");
  EXPECT_EQ(QueryValue(settings, "SELECT yue FROM user"), "1.10");
}

TEST_F(DatabaseTest, StatementsArePreparedOncePerConnectionSession) {
  auto settings = FreshDatabase("pool_cache");
  settings.pool_size = 1;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 1);
  ASSERT_TRUE(ExecSql(settings, "insert into user (userid,yue) values ('1','5')"));
  const std::string read = "SELECT yue FROM user WHERE userid=?";
  auto prepared_so_far = [&](Lease& lease) {
    auto rows = db.Query(lease, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return rows ? rows->ColumnInt("Value") : -1;
  };

  unsigned long first_session = 0;
  {
    Lease lease = db.Take();
    ASSERT_TRUE(lease);
    first_session = mysql_thread_id(lease.get());
    const int before = prepared_so_far(lease);
    for (int i = 0; i < 3; ++i) {
      auto rows = db.Query(lease, read, {"1"});
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->ColumnInt("yue"), 5);
    }
    EXPECT_EQ(prepared_so_far(lease), before + 1);
  }
  {
    // The next lease of the same connection still has it.
    Lease lease = db.Take();
    const int before = prepared_so_far(lease);
    ASSERT_TRUE(db.Query(lease, read, {"1"}));
    EXPECT_EQ(prepared_so_far(lease), before);
  }

  // A new session (the server dropped the old one) prepares again and reads right.
  ASSERT_TRUE(ExecSql(settings, "KILL " + std::to_string(first_session)));
  Lease lease = db.Take();
  ASSERT_TRUE(lease);
  EXPECT_NE(mysql_thread_id(lease.get()), first_session);
  auto rows = db.Query(lease, read, {"1"});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->ColumnInt("yue"), 5);
  EXPECT_EQ(prepared_so_far(lease), 2);  // this statement and the status read
}

TEST_F(DatabaseTest, UnreachableServerMakesNoConnectionAndSaysWhereNotThePassword) {
  auto settings = FreshDatabase("pool_refused");
  settings.password = "wrong-password-xyz";
  Database db(log_);
  EXPECT_EQ(db.ConnectPool(settings), 0);
  EXPECT_EQ(db.PoolCount(), 0);
  EXPECT_FALSE(db.Take());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(settings.socket), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("wrong-password-xyz"), std::string::npos) << lines[0];

  // Over TCP the line names host and port.
  base::OperatorLog tcp_log;
  Database tcp(tcp_log);
  settings.socket.clear();
  EXPECT_EQ(tcp.ConnectPool(settings), 0);
  EXPECT_TRUE(tcp_log.Contains("127.0.0.1:" + std::to_string(settings.port)));
}

TEST_F(DatabaseTest, ConnectsOverLoopbackTcp) {
  auto settings = FreshDatabase("pool_tcp");
  settings.socket.clear();
  settings.pool_size = 2;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 2);
  Lease lease = db.Take();
  auto rows = db.Query(lease, "SELECT @@character_set_connection AS cs");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->ColumnText("cs"), "utf8mb4");
}

TEST_F(DatabaseTest, BusyPoolWaitsBoundedThenFailsWithALogLine) {
  auto settings = FreshDatabase("pool_busy");
  settings.pool_size = 2;
  settings.acquire_timeout_ms = 200;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 2);
  Lease first = db.Take();
  Lease second = db.Take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  Lease third = db.Take();
  EXPECT_FALSE(third);
  EXPECT_EQ(third.error().kind, base::ErrorKind::kUnavailable);
  EXPECT_EQ(third.error().reason,
            "database pool exhausted, statement not run: no connection came free within 200 ms");
  EXPECT_TRUE(
      log_.Contains("database pool exhausted: no connection came free within 200 ms, the "
                    "statement was not run; raise database.pool_size"));  // the operator's line

  // A connection given back is handed out again, and a moved lease gives back once.
  { Lease moved = std::move(first); }
  EXPECT_FALSE(first);
  Lease again = db.Take();
  EXPECT_TRUE(again);
  EXPECT_FALSE(db.Take());
}

TEST_F(DatabaseTest, ConnectionKilledOnTheServerIsReestablishedOnNextUse) {
  auto settings = FreshDatabase("pool_kill");
  settings.pool_size = 1;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 1);
  unsigned long before = 0;
  {
    Lease lease = db.Take();
    ASSERT_TRUE(lease);
    before = mysql_thread_id(lease.get());
    ASSERT_TRUE(db.Execute(lease, "insert into user (userid,yue) values ('1','5')"));
  }
  ASSERT_TRUE(ExecSql(settings, "KILL " + std::to_string(before)));

  Lease lease = db.Take();
  ASSERT_TRUE(lease);
  EXPECT_NE(mysql_thread_id(lease.get()), before);
  auto rows = db.Query(lease, "SELECT yue, @@character_set_connection AS cs from user");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->ColumnInt("yue"), 5);
  EXPECT_EQ(rows->ColumnText("cs"), "utf8mb4");
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  auto settings = FreshDatabase("pool_tx");
  settings.pool_size = 1;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 1);
  Lease lease = db.Take();
  {
    Transaction tx(db, lease);
    ASSERT_TRUE(tx.Began());
    ASSERT_TRUE(db.Execute(lease, "insert into user (userid,yue) values ('a','1')"));
  }
  {
    Transaction tx(db, lease);
    ASSERT_TRUE(db.Execute(lease, "insert into user (userid,yue) values ('b','2')"));
    EXPECT_TRUE(tx.Commit());
    EXPECT_FALSE(tx.Commit());
  }
  EXPECT_EQ(QueryValue(settings, "SELECT group_concat(userid) FROM user"), "b");
}

TEST_F(DatabaseTest, ConnectionLostInsideATransactionIsNotSilentlyReplaced) {
  auto settings = FreshDatabase("pool_tx_lost");
  settings.pool_size = 1;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 1);
  {
    Lease lease = db.Take();
    Transaction tx(db, lease);
    ASSERT_TRUE(tx.Began());
    ASSERT_TRUE(db.Execute(lease, "insert into user (userid,yue) values ('a','1')"));
    ASSERT_TRUE(ExecSql(settings, "KILL " + std::to_string(mysql_thread_id(lease.get()))));
    // Neither this statement nor a later one may run outside the transaction.
    EXPECT_FALSE(db.Execute(lease, "insert into user (userid,yue) values ('b','2')"));
    EXPECT_FALSE(db.Execute(lease, "insert into user (userid,yue) values ('c','3')"));
    EXPECT_FALSE(tx.Commit());
  }
  EXPECT_EQ(QueryValue(settings, "SELECT count(*) FROM user"), "0");
  // The next use reconnects.
  Lease lease = db.Take();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(db.Execute(lease, "insert into user (userid,yue) values ('d','4')"));
}

TEST_F(DatabaseTest, ClosePoolClosesLeasedConnectionsWhenTheyComeBack) {
  auto settings = FreshDatabase("pool_close");
  settings.pool_size = 2;
  Database db(log_);
  ASSERT_EQ(db.ConnectPool(settings), 2);
  Lease held = db.Take();
  db.ClosePool();
  EXPECT_EQ(db.PoolCount(), 0);
  EXPECT_FALSE(db.Take());
  EXPECT_EQ(db.ConnectPool(settings), 0);  // still closing: one lease is out
  held = Lease();
  EXPECT_EQ(db.ConnectPool(settings), 2);
}

}  // namespace
}  // namespace tablebot::store
