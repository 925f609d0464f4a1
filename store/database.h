// The database object: a fixed pool of MariaDB Connector/C connections.
//
// Thread-safe. Take() hands out one connection for the caller's exclusive use and
// waits a bounded time (DatabaseSettings::acquire_timeout_ms) when every connection is
// busy; it never runs a statement without one. A lease gives its connection back when
// it is destroyed. A connection the server dropped is re-established on next use.
#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operator_log.h"
#include "base/settings.h"

namespace tablebot::store {

class Database;

// Exclusive use of one pooled connection.
class Lease {
 public:
  Lease() = default;
  Lease(Database* owner, MYSQL* connection) : owner_(owner), connection_(connection) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  explicit operator bool() const { return connection_ != nullptr; }
  MYSQL* get() const { return connection_; }

 private:
  Database* owner_ = nullptr;
  MYSQL* connection_ = nullptr;
};

// One statement's result, stored whole on the client (rg_ShuJuKu_LibMySQLJiLuJi).
// Starts on the first row; values are "" for SQL NULL or an empty value.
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
  explicit Database(base::OperatorLog& log) : log_(log) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Makes up to settings.pool_size connections (utf8mb4, auto-reconnect, connect
  // time-out); returns how many were made. Logs one line when none could be made
  // (naming the server, never the password). Stops at the first failure while none has
  // been made, so an unreachable server costs one time-out, not pool_size of them.
  // On a pool that is already connected it changes nothing and returns its size.
  int ConnectPool(const base::DatabaseSettings& settings);
  // Closes the idle connections now and every leased one when it comes back.
  void ClosePool();
  int PoolCount() const;

  // A connection, pinged (and so reconnected) before it is handed out. Empty when the
  // pool is empty or no connection came free within the bounded wait (logged).
  Lease Take();

  // Runs one statement that returns no rows. Returns affected rows, or nullopt on error
  // (logged with the server's message, never with the statement's values).
  std::optional<uint64_t> Execute(Lease& lease, std::string_view sql);
  // Runs a statement that returns rows; nullopt on error.
  std::optional<ResultSet> Query(Lease& lease, std::string_view sql);

  // `value` escaped for the connection's character set and wrapped in single quotes.
  static std::string Quote(Lease& lease, std::string_view value);

  // The operator log this pool reports to.
  base::OperatorLog& log() { return log_; }

 private:
  friend class Lease;
  void GiveBack(MYSQL* connection);

  base::OperatorLog& log_;
  base::DatabaseSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<MYSQL*> idle_;
  int made_ = 0;          // live connections: idle plus leased
  bool closing_ = false;  // ClosePool ran: returned connections are closed
};

// Scoped transaction on a lease: BEGIN at construction, ROLLBACK in the destructor
// unless Commit() succeeded. Automatic reconnection is off while it is open, so a
// connection lost half-way can never carry on outside the transaction.
class Transaction {
 public:
  Transaction(Database& db, Lease& lease);
  ~Transaction();
  bool Began() const { return began_; }
  bool Commit();

 private:
  Database& db_;
  Lease& lease_;
  bool began_ = false;
  bool done_ = false;
};

// "0" for |x| <= 0.000001, else printf "%.15G".
std::string FormatAmount(double x);

}  // namespace tablebot::store
