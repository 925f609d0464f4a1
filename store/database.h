// The database object: a fixed pool of MariaDB Connector/C connections.
//
// Thread-safe. Take() hands out one connection for the caller's exclusive use and
// waits a bounded time (DatabaseSettings::acquire_timeout_ms) when every connection is
// busy; it never runs a statement without one. A lease gives its connection back when
// it is destroyed. A connection the server dropped is re-established on next use.
//
// Statements carry their values as bound parameters (server-side prepared statements),
// never inside the statement text. Each connection keeps the statements it prepared,
// keyed by their text, for as long as its server session lives: a reconnect or a close
// discards them, and the next use prepares again. The cache belongs to the connection,
// so only the lease holder touches it.
//
// Several database nodes (DatabaseSettings::nodes, a cluster): the pool writes through one
// node at a time, the first in the list that answers, and moves every connection to the
// next one that answers when a connection to it is lost. One node at a time because the
// row locks that keep a booking and the closing of its game apart (a shared lock on the
// game row, exclusive locks on balances) are held only on the node that took them: a
// transaction on another node would not wait for them.
#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/outcome.h"
#include "base/settings.h"
#include "store/commit_outcome.h"

namespace tablebot::store {

class Database;
struct PooledConnection;  // a connection and its prepared statements (database.cpp)

// One value bound to a `?` of a statement. Converts implicitly from texts and numbers,
// so calls read `db.Execute(lease, "... where userid=?", {member_id})`. It owns a copy
// of its text: a Param may outlive the string it was made from.
class Param {
 public:
  enum class Kind { kNull, kText, kDecimal, kInt, kDouble };

  Param(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Param(const std::string& text) : kind_(Kind::kText), text_(text) {}
  Param(const char* text) : kind_(Kind::kText), text_(text) {}
  Param(int32_t value) : kind_(Kind::kInt), integer_(value) {}
  Param(int64_t value) : kind_(Kind::kInt), integer_(value) {}
  Param(double value) : kind_(Kind::kDouble), real_(value) {}

  // An exact decimal number written as text ("0.25", "1.1E-06"). The server takes it
  // as DECIMAL, so `yue=yue+?` stays exact decimal arithmetic, as with a literal.
  static Param Decimal(std::string text) {
    Param p{std::string_view(text)};
    p.kind_ = Kind::kDecimal;
    return p;
  }
  static Param Null() {
    Param p{int64_t{0}};
    p.kind_ = Kind::kNull;
    return p;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const int64_t& integer() const { return integer_; }
  const double& real() const { return real_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t integer_ = 0;
  double real_ = 0;
};

// Exclusive use of one pooled connection.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  explicit operator bool() const { return connection_ != nullptr; }
  // Why there is no connection (an empty lease only): the pool is not connected, no
  // connection came free in time, or the server does not answer.
  const base::Error& error() const { return why_; }
  // The Connector/C handle, for the rare call the pool does not wrap (e.g. the session's
  // thread id). Statements go through Database, which keeps the statement cache right.
  MYSQL* get() const;

 private:
  friend class Database;
  Lease(Database* owner, PooledConnection* connection) : owner_(owner), connection_(connection) {}
  explicit Lease(base::Error why) : why_(std::move(why)) {}

  Database* owner_ = nullptr;
  PooledConnection* connection_ = nullptr;
  base::Error why_{base::ErrorKind::kUnavailable, "the database is not connected"};
};

// One statement's result, stored whole on the client.
// Starts on the first row; values are "" for SQL NULL or an empty value. Values read as
// the text protocol writes them, except DOUBLE columns, which read as FormatDouble
// writes them ("0.95", "20").
class ResultSet {
 public:
  ResultSet() = default;
  ResultSet(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows,
            std::vector<std::vector<bool>> nulls = {})
      : columns_(std::move(columns)), rows_(std::move(rows)), nulls_(std::move(nulls)) {}

  size_t RowCount() const { return rows_.size(); }
  bool HasRow() const { return current_ < rows_.size(); }
  void NextRow() {
    if (current_ < rows_.size()) ++current_;
  }
  // The current row's value of the named column (exact name); "" without a current row.
  std::string ColumnText(std::string_view column) const;
  // ColumnText read as a decimal prefix (base::ParseIntPrefix): "150.00" reads 150.
  int32_t ColumnInt(std::string_view column) const;
  // True when the current row's value of the named column is SQL NULL.
  bool IsNull(std::string_view column) const;
  const std::vector<std::string>& Columns() const { return columns_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<bool>> nulls_;  // may be empty: no NULLs known
  size_t current_ = 0;

  // Position of the named column, or -1.
  int IndexOf(std::string_view column) const;
};

class Database {
 public:
  // `metrics`, when given, counts every failed connection and statement.
  explicit Database(base::OperatorLog& log, base::Metrics* metrics = nullptr)
      : log_(log), metrics_(metrics) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Makes up to settings.pool_size connections (utf8mb4, auto-reconnect, connect
  // time-out); returns how many were made. Logs one line when none could be made
  // (naming the server, never the password). Stops at the first failure while none has
  // been made, so an unreachable server costs one time-out, not pool_size of them.
  // On a pool that is already connected it changes nothing and returns its size.
  int ConnectPool(const base::DatabaseSettings& settings);
  // The same, with the reason when no connection was made (the server's message, or the
  // pool still closing) instead of 0.
  base::Outcome<int> Connect(const base::DatabaseSettings& settings);
  // Closes the idle connections now and every leased one when it comes back.
  void ClosePool();
  int PoolCount() const;

  // True when a pooled connection answers a ping within the bounded wait. Quiet (no log
  // line, not counted as an error): the health check asks every few seconds.
  bool Answers();

  // A connection, pinged (and so reconnected) before it is handed out. Empty when the
  // pool is empty or no connection came free within the bounded wait (logged, except for
  // a pool never connected); the empty lease's error() says which.
  Lease Take();

  // Failures below come back as the outcome's error (kUnavailable without a connection,
  // kFailed for a statement the server refused, with the server's message cut as in the
  // log, never with the statement's values) and are also logged.

  // Runs one statement that returns no rows, `params` bound to its `?` in order.
  // Returns affected rows (matched rows for an UPDATE).
  base::Outcome<uint64_t> Execute(Lease& lease, std::string_view sql,
                                  std::initializer_list<Param> params = {});
  // The same with a number of values known only at run time (a statement of several rows).
  base::Outcome<uint64_t> Execute(Lease& lease, std::string_view sql,
                                  std::span<const Param> params);
  // Runs a statement that returns rows, `params` bound as for Execute.
  base::Outcome<ResultSet> Query(Lease& lease, std::string_view sql,
                                 std::initializer_list<Param> params = {});
  base::Outcome<ResultSet> Query(Lease& lease, std::string_view sql, std::span<const Param> params);
  // Runs a statement that carries no values over the text protocol, unprepared: for
  // transaction control and schema steps, which the server may not prepare or which run
  // once. Never build its text from values. A failure is logged unless `quiet` (the
  // caller reports it in its own words).
  base::Status ExecuteText(Lease& lease, std::string_view sql, bool quiet = false);

  // The server's error number of the last statement that failed on this lease's
  // connection since it was taken (0: none), e.g. to tell a deadlock from a refused row.
  unsigned int LastError(const Lease& lease) const;
  // The node the pool writes through ("host:port", or the socket), "" before it connects.
  std::string ActiveNode() const;

  // The operator log this pool reports to.
  base::OperatorLog& log() { return log_; }

 private:
  friend class Lease;
  void GiveBack(PooledConnection* connection);
  // The connection's prepared statement for `sql`, executed with `params`; the error
  // when it failed (logged; the statement is dropped from the cache).
  base::Outcome<MYSQL_STMT*> Run(PooledConnection& connection, std::string_view sql,
                                 std::span<const Param> params);
  base::Outcome<MYSQL_STMT*> Prepared(PooledConnection& connection, std::string_view sql);
  // Logs the failure and drops every cached statement of the connection (closing `statement`).
  base::Error StatementFailed(PooledConnection& connection, MYSQL_STMT* statement);

  // One ERROR line (`text`, which says what to do), and one database error counted.
  // Returns the error a caller hands back: `reason`, then `detail` (the server's message).
  base::Error Failure(const std::string& text, const char* reason,
                      base::ErrorKind kind = base::ErrorKind::kFailed,
                      const std::string& detail = "");
  // A new session on node `node` (an index into nodes_); nullptr with `failure` set when
  // it does not connect or is a cluster node not ready for statements.
  MYSQL* Open(size_t node, std::string* failure);
  // Puts `connection` on the node the pool writes through: reconnects it when it is on
  // another one, or when its node stopped answering, then the first node of the list that
  // answers becomes the pool's. The error when none answers; `quiet`: not logged or counted.
  base::Status OnActiveNode(PooledConnection& connection, bool quiet);

  struct Node {
    std::string host;
    int port = 0;
    std::string socket;
    std::string Name() const;
  };
  std::vector<Node> nodes_;  // fixed by ConnectPool while no connection exists
  size_t active_node_ = 0;   // guarded by mutex_

  base::OperatorLog& log_;
  base::Metrics* const metrics_;
  base::DatabaseSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<PooledConnection*> idle_;
  int made_ = 0;          // live connections: idle plus leased
  bool closing_ = false;  // ClosePool ran: returned connections are closed
};

// Automatic reconnection off for the guard's lifetime: a connection lost half-way
// through work that depends on the session (a transaction, a schema step) fails instead
// of carrying on in a new session.
class NoReconnect {
 public:
  explicit NoReconnect(Lease& lease);
  ~NoReconnect();
  NoReconnect(const NoReconnect&) = delete;
  NoReconnect& operator=(const NoReconnect&) = delete;

 private:
  Lease& lease_;
};

// Scoped transaction on a lease: BEGIN at construction, ROLLBACK in the destructor
// unless Commit() or Finish() ran. Automatic reconnection is off while it is open, so a
// connection lost half-way can never carry on outside the transaction.
class Transaction {
 public:
  Transaction(Database& db, Lease& lease);
  ~Transaction();
  // Why BEGIN did not run (no connection, or the server refused it) when it did not.
  const base::Status& Began() const { return began_; }
  // COMMIT, or ROLLBACK when it failed, told three ways: kUnknown when the connection was
  // lost during the COMMIT (nothing is rolled back then: the session is gone, and only
  // reading back what the transaction wrote tells whether it committed). error() says why
  // it was not kCommitted.
  [[nodiscard]] CommitOutcome Finish();
  // Finish() for callers to whom an unknown outcome is a failure: ok only when committed.
  base::Status Commit();
  // Why the last Finish() or Commit() did not commit (only after one that did not).
  const base::Error& error() const { return error_; }

 private:
  Database& db_;
  Lease& lease_;
  std::optional<NoReconnect> no_reconnect_;
  base::Status began_;
  bool done_ = false;
  base::Error error_;
};

// printf "%.15G" in the C locale: 0.95 → "0.95", 20 → "20", 1e20 → "1E+20".
std::string FormatDouble(double x);
// "0" for |x| <= 0.000001, else FormatDouble(x).
std::string FormatAmount(double x);

}  // namespace tablebot::store
