#include "store/database.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>

#include <mysqld_error.h>

#include "base/text_tools.h"

namespace tablebot::store {

namespace {

// The operator's line for a statement the server refused or could not run.
std::string StatementFailedLine(const std::string& server) {
  return "database statement failed: " + server +
         "; the statement wrote nothing (the caller says what happens next); if it repeats, "
         "check the database server's log";
}

// mysql_library_init is not thread-safe; mysql_init would call it implicitly on first
// use, possibly from two threads at once.
void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void SetReconnect(MYSQL* connection, bool on) {
  my_bool value = on ? 1 : 0;
  mysql_options(connection, MYSQL_OPT_RECONNECT, &value);
}

// The server's message without any value of the statement: syntax errors quote the
// statement text (cut before " near '"), and a few errors quote the offending value
// (cut before its first quote), e.g. "Duplicate entry '...' for key".
std::string CutMessage(unsigned int number, std::string message) {
  if (auto near = message.find(" near '"); near != std::string::npos) message.resize(near);
  switch (number) {
    case ER_DUP_ENTRY:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_WRONG_VALUE_FOR_VAR:
      if (auto quote = message.find('\''); quote != std::string::npos) message.resize(quote);
      break;
    default:
      break;
  }
  return "(" + std::to_string(number) + ") " + message;
}

std::string ServerError(MYSQL* connection) {
  return CutMessage(mysql_errno(connection), mysql_error(connection));
}

std::string StatementError(MYSQL_STMT* statement) {
  return CutMessage(mysql_stmt_errno(statement), mysql_stmt_error(statement));
}

std::string Where(const base::DatabaseSettings& s) {
  std::string where = s.socket.empty() ? s.host + ":" + std::to_string(s.port) : s.socket;
  if (!s.nodes.empty()) {
    where.clear();
    for (const std::string& node : s.nodes) where += (where.empty() ? "" : ",") + node;
  }
  return where + "/" + s.name;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Enough statements for the catalogue and the schema steps; a caller that keeps making
// new texts empties the cache instead of growing the server's statement count.
constexpr size_t kMaxCachedStatements = 64;

// Text columns start with this much room; a longer value is fetched again in full.
constexpr unsigned long kMinTextBuffer = 64;

bool IsIntegerType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// One result column's receiving buffers.
struct ColumnBuffer {
  enum_field_types type = MYSQL_TYPE_STRING;
  bool is_unsigned = false;
  std::string bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  long long integer = 0;
  double real = 0;
};

}  // namespace

// A pooled connection and the statements prepared on its current server session.
struct PooledConnection {
  MYSQL* mysql = nullptr;
  unsigned long thread_id = 0;  // the session the cached statements belong to
  size_t node = 0;              // the index of the node it is connected to
  unsigned int last_error = 0;  // of the last failed statement since it was taken
  std::unordered_map<std::string, MYSQL_STMT*, TextHash, std::equal_to<>> statements;

  void DropStatements() {
    // After a reconnect the library has already detached these from the connection;
    // closing them then only frees client memory.
    for (auto& [text, statement] : statements) mysql_stmt_close(statement);
    statements.clear();
  }
  // Called after anything that may have reconnected: a new session has none of the
  // old statements.
  void NoteSession() {
    unsigned long now = mysql_thread_id(mysql);
    if (now != thread_id) {
      DropStatements();
      thread_id = now;
    }
  }
  void Close() {
    DropStatements();
    mysql_close(mysql);
    mysql = nullptr;
  }
};

// --- Lease

Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      why_(std::move(other.why_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr && connection_ != nullptr) owner_->GiveBack(connection_);
    owner_ = std::exchange(other.owner_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
    why_ = std::move(other.why_);
  }
  return *this;
}

Lease::~Lease() {
  if (owner_ != nullptr && connection_ != nullptr) owner_->GiveBack(connection_);
}

MYSQL* Lease::get() const { return connection_ != nullptr ? connection_->mysql : nullptr; }

// --- ResultSet

int ResultSet::IndexOf(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return static_cast<int>(i);
  }
  return -1;
}

std::string ResultSet::ColumnText(std::string_view column) const {
  if (!HasRow()) return "";
  int index = IndexOf(column);
  if (index < 0 || static_cast<size_t>(index) >= rows_[current_].size()) return "";
  return rows_[current_][index];
}

int32_t ResultSet::ColumnInt(std::string_view column) const {
  return base::ParseIntPrefix(ColumnText(column));
}

bool ResultSet::IsNull(std::string_view column) const {
  if (!HasRow() || current_ >= nulls_.size()) return false;
  int index = IndexOf(column);
  if (index < 0 || static_cast<size_t>(index) >= nulls_[current_].size()) return false;
  return nulls_[current_][index];
}

// --- Database

Database::~Database() { ClosePool(); }

namespace {

// "host", "host:port" or "[v6]:port"; the port defaults to `port`.
bool ParseNode(const std::string& text, int default_port, std::string* host, int* port) {
  *port = default_port;
  std::string rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2) return false;
    int value = 0;
    auto [end, error] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size() || value < 1 || value > 65535) {
      return false;
    }
    *port = value;
  }
  return !host->empty();
}

// The first value of the first row of `sql`, or nullopt.
std::optional<std::string> FirstValue(MYSQL* connection, std::string_view sql, int column) {
  if (mysql_real_query(connection, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return std::nullopt;
  }
  MYSQL_RES* result = mysql_store_result(connection);
  if (result == nullptr) return std::nullopt;
  std::optional<std::string> value;
  if (MYSQL_ROW row = mysql_fetch_row(result);
      row != nullptr && static_cast<int>(mysql_num_fields(result)) > column &&
      row[column] != nullptr) {
    value = row[column];
  }
  mysql_free_result(result);
  return value;
}

bool NodeReady(MYSQL* connection) {
  const std::optional<std::string> galera = FirstValue(connection, "SELECT @@wsrep_on", 0);
  if (!galera || *galera != "1") return true;
  return FirstValue(connection, "SHOW STATUS LIKE 'wsrep_ready'", 1).value_or("") == "ON";
}

}  // namespace

std::string Database::Node::Name() const {
  return socket.empty() ? host + ":" + std::to_string(port) : socket;
}

MYSQL* Database::Open(size_t node, std::string* failure) {
  const base::DatabaseSettings& settings = settings_;
  const Node& where = nodes_[node];
  MYSQL* connection = mysql_init(nullptr);
  if (connection == nullptr) {
    *failure = "out of memory";
    return nullptr;
  }
  mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int connect_timeout =
      settings.connect_timeout_seconds > 0 ? settings.connect_timeout_seconds : 10;
  mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // Bounds a statement on a server that stopped answering; no statement of ours is slow.
  unsigned int io_timeout = 60;
  mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  // A row held by another transaction (an operator's long one) costs the statement that
  // wants it a bounded wait, then that statement fails alone, well inside a betting
  // window. Run again by the automatic reconnect, which starts a new session.
  const std::string lock_wait =
      "SET SESSION innodb_lock_wait_timeout=" +
      std::to_string(settings.lock_wait_seconds > 0 ? settings.lock_wait_seconds : 3);
  mysql_options(connection, MYSQL_INIT_COMMAND, lock_wait.c_str());
  SetReconnect(connection, true);
  const bool use_socket = !where.socket.empty();
  if (use_socket) {
    unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_options(connection, MYSQL_OPT_PROTOCOL, &protocol);
  }
  // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, so a conditional debit
  // of 0 still counts as done.
  MYSQL* ok = mysql_real_connect(
      connection, use_socket ? "localhost" : where.host.c_str(), settings.user.c_str(),
      settings.password.empty() ? nullptr : settings.password.c_str(), settings.name.c_str(),
      use_socket ? 0 : static_cast<unsigned int>(where.port),
      use_socket ? where.socket.c_str() : nullptr, CLIENT_FOUND_ROWS);
  if (ok == nullptr) {
    *failure = ServerError(connection);
    mysql_close(connection);
    return nullptr;
  }
  // A cluster node that lost its cluster (or is still joining) accepts connections but
  // refuses statements; it is no node to write through. A server without a cluster
  // (wsrep_on 0, or no such variable) is always ready.
  if (nodes_.size() > 1 && !NodeReady(connection)) {
    *failure = "cluster node not ready (wsrep_ready OFF)";
    mysql_close(connection);
    return nullptr;
  }
  return connection;
}

int Database::ConnectPool(const base::DatabaseSettings& settings) {
  return Connect(settings).value_or(0);
}

base::Outcome<int> Database::Connect(const base::DatabaseSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) {  // leased connections of the closed pool are still out
      return base::Fail(base::ErrorKind::kUnavailable,
                        "the database pool is closing: a connection is still in use");
    }
    if (made_ > 0) return made_;
    settings_ = settings;
    nodes_.clear();
    for (const std::string& text : settings.nodes) {
      Node node;
      if (!ParseNode(text, settings.port, &node.host, &node.port)) {
        log_.AppendLog(base::LogLevel::kError,
                       "database.nodes: \"" + text + "\" is not host or host:port; skipped");
        continue;
      }
      nodes_.push_back(std::move(node));
    }
    if (nodes_.empty()) nodes_.push_back({settings.host, settings.port, settings.socket});
    active_node_ = 0;
  }
  InitClientLibrary();

  const int wanted = settings.pool_size > 0 ? settings.pool_size : 1;
  int made = 0;
  std::string failure = "the client library made no connection handle";
  // The first node of the list that answers takes every connection.
  size_t node = 0;
  for (int attempt = 0; attempt < wanted; ++attempt) {
    MYSQL* connection = Open(node, &failure);
    while (connection == nullptr && made == 0 && node + 1 < nodes_.size()) {
      log_.AppendLog(base::LogLevel::kWarn, "database node " + nodes_[node].Name() +
                                                " does not answer (" + failure +
                                                "); trying the next node");
      connection = Open(++node, &failure);
    }
    if (connection == nullptr) {
      if (made == 0) break;
      continue;
    }
    auto* pooled = new PooledConnection;
    pooled->mysql = connection;
    pooled->thread_id = mysql_thread_id(connection);
    pooled->node = node;
    {
      std::lock_guard lock(mutex_);
      active_node_ = node;
      idle_.push_back(pooled);
      ++made_;
    }
    ++made;
    freed_.notify_one();
  }

  if (made == 0) {
    return Failure("database connection failed (" + Where(settings) + "): " + failure +
                       "; check that the server runs and the database.* settings (host, port or "
                       "socket, user, password, name)",
                   "database connection failed", base::ErrorKind::kUnavailable,
                   Where(settings) + ": " + failure);
  } else if (made < wanted) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "database pool only partly connected: " + std::to_string(made) + " of " +
                       std::to_string(wanted) + " connections (" + failure +
                       "); check the server's max_connections");
  }
  if (made > 0 && nodes_.size() > 1) {
    log_.AppendLog("database: the pool writes through " + nodes_[node].Name());
  }
  return made;
}

base::Status Database::OnActiveNode(PooledConnection& connection, bool quiet) {
  size_t active;
  {
    std::lock_guard lock(mutex_);
    active = active_node_;
  }
  // The ping re-establishes a connection the server dropped (automatic reconnection).
  if (connection.node == active && mysql_ping(connection.mysql) == 0) {
    connection.NoteSession();
    return base::Ok();
  }
  std::string failure = connection.node == active ? ServerError(connection.mysql) : "";
  if (nodes_.size() == 1) {
    if (quiet) return base::Fail(base::ErrorKind::kUnavailable, "database connection lost");
    return Failure("database connection lost: " + failure +
                       "; the statement was not run and the next one tries again; check the "
                       "database server",
                   "database connection lost", base::ErrorKind::kUnavailable, failure);
  }
  // Another connection moved the pool already: follow it. Otherwise the first node of
  // the list that answers (the lost one last, having just failed).
  std::vector<size_t> order;
  if (connection.node != active) order.push_back(active);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i != connection.node && i != active) order.push_back(i);
  }
  if (connection.node == active) order.push_back(active);
  for (size_t node : order) {
    std::string why;
    MYSQL* fresh = Open(node, &why);
    if (fresh == nullptr) {
      failure = nodes_[node].Name() + ": " + why;
      continue;
    }
    connection.DropStatements();
    mysql_close(connection.mysql);
    connection.mysql = fresh;
    connection.thread_id = mysql_thread_id(fresh);
    connection.node = node;
    bool moved = false;
    {
      std::lock_guard lock(mutex_);
      if (active_node_ != node) {
        moved = active_node_ == active;  // not moved meanwhile by another connection
        if (moved) active_node_ = node;
      }
    }
    if (moved) {
      log_.AppendLog(base::LogLevel::kWarn, "database node " + nodes_[active].Name() +
                                                " lost; the pool writes through " +
                                                nodes_[node].Name());
    }
    return base::Ok();
  }
  if (quiet) return base::Fail(base::ErrorKind::kUnavailable, "no database node answers");
  return Failure("database connection lost: no database node answers (" + failure +
                     "); the statement was not run; check the database nodes",
                 "database connection lost", base::ErrorKind::kUnavailable,
                 "no database node answers: " + failure);
}

std::string Database::ActiveNode() const {
  std::lock_guard lock(mutex_);
  return nodes_.empty() ? "" : nodes_[active_node_].Name();
}

unsigned int Database::LastError(const Lease& lease) const {
  return lease.connection_ != nullptr ? lease.connection_->last_error : 0;
}

base::Error Database::Failure(const std::string& text, const char* reason, base::ErrorKind kind,
                              const std::string& detail) {
  log_.AppendLog(base::LogLevel::kError, text);
  if (metrics_ != nullptr) metrics_->DatabaseError();
  return {kind, detail.empty() ? std::string(reason) : std::string(reason) + ": " + detail};
}

bool Database::Answers() {
  PooledConnection* connection = nullptr;
  {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return !idle_.empty() || made_ == 0 || closing_; };
    if (!freed_.wait_for(lock, std::chrono::seconds(1), free) || idle_.empty() || closing_) {
      return false;
    }
    connection = idle_.front();
    idle_.pop_front();
  }
  // Reconnects, or moves to another node, as Take() does: a quiet bot leaves a lost node
  // before its next bet needs it.
  const bool answered = OnActiveNode(*connection, /*quiet=*/true).ok();
  GiveBack(connection);
  return answered;
}

void Database::ClosePool() {
  std::deque<PooledConnection*> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    made_ -= static_cast<int>(closing.size());
    closing_ = made_ > 0;
  }
  freed_.notify_all();
  for (PooledConnection* connection : closing) {
    connection->Close();
    delete connection;
  }
}

int Database::PoolCount() const {
  std::lock_guard lock(mutex_);
  return closing_ ? 0 : made_;
}

Lease Database::Take() {
  PooledConnection* connection = nullptr;
  int waited_ms = 0;
  {
    std::unique_lock lock(mutex_);
    if (made_ == 0 || closing_) return {};  // "the database is not connected"
    waited_ms = settings_.acquire_timeout_ms > 0 ? settings_.acquire_timeout_ms : 0;
    bool ready = freed_.wait_for(lock, std::chrono::milliseconds(waited_ms),
                                 [this] { return !idle_.empty() || made_ == 0 || closing_; });
    if (ready && !idle_.empty() && !closing_) {
      connection = idle_.front();
      idle_.pop_front();
    } else if (made_ == 0 || closing_) {
      return {};
    }
  }
  if (connection == nullptr) {
    return Lease(Failure(
        "database pool exhausted: no connection came free within " + std::to_string(waited_ms) +
            " ms, the statement was not run; raise database.pool_size, or look for a slow "
            "statement (SHOW PROCESSLIST)",
        "database pool exhausted, statement not run", base::ErrorKind::kUnavailable,
        "no connection came free within " + std::to_string(waited_ms) + " ms"));
  }
  if (base::Status on_node = OnActiveNode(*connection, /*quiet=*/false); !on_node) {
    base::Error why = on_node.error();
    GiveBack(connection);
    return Lease(std::move(why));
  }
  connection->last_error = 0;
  return Lease(this, connection);
}

void Database::GiveBack(PooledConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      idle_.push_back(connection);
      connection = nullptr;
    } else {
      --made_;
      if (made_ == 0) closing_ = false;
    }
  }
  if (connection != nullptr) {
    connection->Close();
    delete connection;
    freed_.notify_all();
  } else {
    freed_.notify_one();
  }
}

base::Outcome<MYSQL_STMT*> Database::Prepared(PooledConnection& connection, std::string_view sql) {
  if (auto found = connection.statements.find(sql); found != connection.statements.end()) {
    // Detached by a reconnect the session check has not seen yet.
    if (found->second->mysql != nullptr) return found->second;
    mysql_stmt_close(found->second);
    connection.statements.erase(found);
  }
  MYSQL_STMT* statement = mysql_stmt_init(connection.mysql);
  if (statement == nullptr) {
    const std::string server = ServerError(connection.mysql);
    return Failure(StatementFailedLine(server), "database statement failed",
                   base::ErrorKind::kFailed, server);
  }
  // Lets the stored result report each column's longest value, which sizes the buffers.
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  if (mysql_stmt_prepare(statement, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    connection.last_error = mysql_stmt_errno(statement);
    const std::string server = StatementError(statement);
    base::Error why = Failure(StatementFailedLine(server), "database statement failed",
                              base::ErrorKind::kFailed, server);
    mysql_stmt_close(statement);
    connection.NoteSession();
    return why;
  }
  // Preparing may itself have reconnected; the statement belongs to the new session.
  if (mysql_thread_id(connection.mysql) != connection.thread_id) connection.NoteSession();
  if (connection.statements.size() >= kMaxCachedStatements) connection.DropStatements();
  connection.statements.emplace(std::string(sql), statement);
  return statement;
}

base::Error Database::StatementFailed(PooledConnection& connection, MYSQL_STMT* statement) {
  connection.last_error = mysql_stmt_errno(statement);
  const std::string server = StatementError(statement);
  base::Error why = Failure(StatementFailedLine(server), "database statement failed",
                            base::ErrorKind::kFailed, server);
  // Whatever state the failure left it in, fresh statements are prepared on next use, and
  // not only this one: a server that restarted may hand the new session the old thread
  // id, so the session check cannot see that every cached statement went with the old
  // server ("Statement is not prepared" on each, one by one).
  connection.DropStatements();
  connection.NoteSession();
  return why;
}

base::Outcome<MYSQL_STMT*> Database::Run(PooledConnection& connection, std::string_view sql,
                                         std::span<const Param> params) {
  base::Outcome<MYSQL_STMT*> prepared = Prepared(connection, sql);
  if (!prepared) return prepared;
  MYSQL_STMT* statement = *prepared;
  if (mysql_stmt_param_count(statement) != params.size()) {
    // Binding fewer values than placeholders would read past the array.
    return Failure("database statement not run: it takes " +
                       std::to_string(mysql_stmt_param_count(statement)) + " values, " +
                       std::to_string(params.size()) +
                       " were given (a fault in the program: "
                       "report it)",
                   "statement parameters do not match", base::ErrorKind::kInvalid);
  }

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  size_t i = 0;
  for (const Param& param : params) {
    MYSQL_BIND& bind = binds[i];
    bind = MYSQL_BIND{};
    // The library only reads parameter buffers.
    switch (param.kind()) {
      case Param::Kind::kNull:
        bind.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::kText:
      case Param::Kind::kDecimal:
        bind.buffer_type =
            param.kind() == Param::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_NEWDECIMAL;
        bind.buffer = const_cast<char*>(param.text().data());
        lengths[i] = static_cast<unsigned long>(param.text().size());
        bind.buffer_length = lengths[i];
        bind.length = &lengths[i];
        break;
      case Param::Kind::kInt:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = const_cast<int64_t*>(&param.integer());
        break;
      case Param::Kind::kDouble:
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = const_cast<double*>(&param.real());
        break;
    }
    ++i;
  }
  if ((!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) ||
      mysql_stmt_execute(statement) != 0) {
    return StatementFailed(connection, statement);
  }
  return statement;
}

base::Outcome<uint64_t> Database::Execute(Lease& lease, std::string_view sql,
                                          std::initializer_list<Param> params) {
  return Execute(lease, sql, std::span<const Param>(params.begin(), params.size()));
}

base::Outcome<uint64_t> Database::Execute(Lease& lease, std::string_view sql,
                                          std::span<const Param> params) {
  if (!lease) return lease.error();
  PooledConnection& connection = *lease.connection_;
  base::Outcome<MYSQL_STMT*> ran = Run(connection, sql, params);
  if (!ran) return ran.error();
  MYSQL_STMT* statement = *ran;
  const auto affected = static_cast<uint64_t>(mysql_stmt_affected_rows(statement));
  // A statement that returned rows anyway: drop them so the connection stays usable.
  if (mysql_stmt_field_count(statement) != 0) {
    if (mysql_stmt_store_result(statement) != 0) return StatementFailed(connection, statement);
    mysql_stmt_free_result(statement);
  }
  return affected;
}

base::Outcome<ResultSet> Database::Query(Lease& lease, std::string_view sql,
                                         std::initializer_list<Param> params) {
  return Query(lease, sql, std::span<const Param>(params.begin(), params.size()));
}

base::Outcome<ResultSet> Database::Query(Lease& lease, std::string_view sql,
                                         std::span<const Param> params) {
  if (!lease) return lease.error();
  PooledConnection& connection = *lease.connection_;
  base::Outcome<MYSQL_STMT*> ran = Run(connection, sql, params);
  if (!ran) return ran.error();
  MYSQL_STMT* statement = *ran;
  const unsigned int field_count = mysql_stmt_field_count(statement);
  if (field_count == 0) return ResultSet();  // the statement returns no rows

  if (mysql_stmt_store_result(statement) != 0) return StatementFailed(connection, statement);
  // Read after storing: only then do the fields carry their longest value.
  MYSQL_RES* metadata = mysql_stmt_result_metadata(statement);
  if (metadata == nullptr) return StatementFailed(connection, statement);
  MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  std::vector<std::string> columns;
  std::vector<ColumnBuffer> buffers(field_count);
  std::vector<MYSQL_BIND> binds(field_count);
  columns.reserve(field_count);
  for (unsigned int i = 0; i < field_count; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
    ColumnBuffer& buffer = buffers[i];
    MYSQL_BIND& bind = binds[i];
    bind = MYSQL_BIND{};
    buffer.type = fields[i].type;
    buffer.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    if (IsIntegerType(buffer.type)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &buffer.integer;
      bind.is_unsigned = buffer.is_unsigned;
    } else if (buffer.type == MYSQL_TYPE_DOUBLE) {
      // Written by us rather than by the library, so odds read "0.95", not 17 digits.
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &buffer.real;
    } else {
      // Decimals, texts and dates, converted to text by the library.
      buffer.bytes.resize(std::max<unsigned long>(fields[i].max_length, kMinTextBuffer));
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = buffer.bytes.data();
      bind.buffer_length = static_cast<unsigned long>(buffer.bytes.size());
    }
    bind.length = &buffer.length;
    bind.is_null = &buffer.is_null;
    bind.error = &buffer.error;
  }
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(statement, binds.data()) != 0) {
    return StatementFailed(connection, statement);
  }

  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
  rows.reserve(mysql_stmt_num_rows(statement));
  nulls.reserve(mysql_stmt_num_rows(statement));
  bool failed = false;
  for (;;) {
    int fetched = mysql_stmt_fetch(statement);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) {
      failed = true;
      break;
    }
    std::vector<std::string> values(field_count);
    std::vector<bool> null(field_count, false);
    for (unsigned int i = 0; i < field_count; ++i) {
      ColumnBuffer& buffer = buffers[i];
      if (buffer.is_null) {
        null[i] = true;
      } else if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
        values[i] = buffer.is_unsigned
                        ? std::to_string(static_cast<unsigned long long>(buffer.integer))
                        : std::to_string(buffer.integer);
      } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
        values[i] = FormatDouble(buffer.real);
      } else if (buffer.length <= binds[i].buffer_length) {
        values[i].assign(buffer.bytes.data(), buffer.length);
      } else {
        // Longer than the buffer (MYSQL_DATA_TRUNCATED): fetch this column again in full.
        values[i].resize(buffer.length);
        MYSQL_BIND whole{};
        unsigned long length = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = values[i].data();
        whole.buffer_length = buffer.length;
        whole.length = &length;
        if (mysql_stmt_fetch_column(statement, &whole, i, 0) != 0) {
          failed = true;
          break;
        }
        values[i].resize(std::min(length, buffer.length));
      }
    }
    if (failed) break;
    rows.push_back(std::move(values));
    nulls.push_back(std::move(null));
  }
  if (failed) return StatementFailed(connection, statement);
  mysql_stmt_free_result(statement);
  return ResultSet(std::move(columns), std::move(rows), std::move(nulls));
}

base::Status Database::ExecuteText(Lease& lease, std::string_view sql, bool quiet) {
  if (!lease) return lease.error();
  MYSQL* connection = lease.get();
  auto failed = [&]() -> base::Status {
    lease.connection_->last_error = mysql_errno(connection);
    const std::string server = ServerError(connection);
    base::Error why{base::ErrorKind::kFailed, "database statement failed: " + server};
    if (!quiet) {
      why = Failure(StatementFailedLine(server), "database statement failed",
                    base::ErrorKind::kFailed, server);
    }
    lease.connection_->NoteSession();
    return why;
  };
  if (mysql_real_query(connection, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return failed();
  }
  // A statement that returned rows anyway: consume them so the connection stays usable.
  if (MYSQL_RES* result = mysql_store_result(connection)) {
    mysql_free_result(result);
  } else if (mysql_field_count(connection) != 0) {
    return failed();
  }
  lease.connection_->NoteSession();
  return base::Ok();
}

// --- NoReconnect and Transaction

NoReconnect::NoReconnect(Lease& lease) : lease_(lease) {
  if (lease_) SetReconnect(lease_.get(), false);
}

NoReconnect::~NoReconnect() {
  if (lease_) SetReconnect(lease_.get(), true);
}

Transaction::Transaction(Database& db, Lease& lease)
    : db_(db), lease_(lease), began_(lease.error()) {
  if (!lease_) return;
  no_reconnect_.emplace(lease_);
  began_ = db_.ExecuteText(lease_, "BEGIN");
  if (!began_) no_reconnect_.reset();
}

Transaction::~Transaction() {
  if (!began_) return;
  if (!done_) (void)db_.ExecuteText(lease_, "ROLLBACK");
}

base::Status Transaction::Commit() {
  const CommitOutcome outcome = Finish();
  if (outcome == CommitOutcome::kCommitted) return base::Ok();
  return error_;
}

CommitOutcome Transaction::Finish() {
  if (!began_) {
    error_ = began_.error();
    return CommitOutcome::kFailed;
  }
  if (done_) {
    error_ = base::Fail(base::ErrorKind::kInvalid, "the transaction has ended");
    return CommitOutcome::kFailed;
  }
  done_ = true;
  base::Status committed = db_.ExecuteText(lease_, "COMMIT");
  if (committed) return CommitOutcome::kCommitted;
  // Lost with the session: the server may have committed before the answer was lost.
  if (ConnectionLostError(db_.LastError(lease_))) {
    error_ = committed.error().Within("commit outcome unknown");
    return CommitOutcome::kUnknown;
  }
  error_ = committed.error();
  (void)db_.ExecuteText(lease_, "ROLLBACK");
  return CommitOutcome::kFailed;
}

// --- numbers in statements and results

std::string FormatDouble(double x) {
  // printf's "%.15G", written without the C locale's help: a Qt application switches
  // LC_NUMERIC to the user's locale, which may write a decimal comma.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 15);
  if (error != std::errc()) return "0";
  std::string text(buffer, end);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // "%G": 1E+20, INF
  }
  return text;
}

std::string FormatAmount(double x) {
  if (x >= -0.000001 && x <= 0.000001) return "0";
  return FormatDouble(x);
}

}  // namespace tablebot::store
