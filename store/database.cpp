#include "store/database.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/text_tools.h"

namespace tablebot::store {

namespace {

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

// The server's message, cut before a quoted piece of the statement: syntax errors
// quote the statement text, which may hold member names.
std::string ServerError(MYSQL* connection) {
  std::string message = mysql_error(connection);
  if (auto near = message.find(" near '"); near != std::string::npos) message.resize(near);
  return "(" + std::to_string(mysql_errno(connection)) + ") " + message;
}

std::string Where(const base::DatabaseSettings& s) {
  std::string where = s.socket.empty() ? s.host + ":" + std::to_string(s.port) : s.socket;
  return where + "/" + s.name;
}

}  // namespace

// --- Lease

Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr && connection_ != nullptr) owner_->GiveBack(connection_);
    owner_ = std::exchange(other.owner_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

Lease::~Lease() {
  if (owner_ != nullptr && connection_ != nullptr) owner_->GiveBack(connection_);
}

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

int Database::ConnectPool(const base::DatabaseSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return 0;  // leased connections of the closed pool are still out
    if (made_ > 0) return made_;
    settings_ = settings;
  }
  InitClientLibrary();

  const int wanted = settings.pool_size > 0 ? settings.pool_size : 1;
  const bool use_socket = !settings.socket.empty();
  int made = 0;
  std::string failure;
  for (int attempt = 0; attempt < wanted; ++attempt) {
    MYSQL* connection = mysql_init(nullptr);
    if (connection == nullptr) continue;
    mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned int connect_timeout =
        settings.connect_timeout_seconds > 0 ? settings.connect_timeout_seconds : 10;
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    // Bounds a statement on a server that stopped answering; no statement of ours is slow.
    unsigned int io_timeout = 60;
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    SetReconnect(connection, true);
    if (use_socket) {
      unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
      mysql_options(connection, MYSQL_OPT_PROTOCOL, &protocol);
    }
    // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, so a conditional debit
    // of 0 still counts as done.
    MYSQL* ok = mysql_real_connect(
        connection, use_socket ? "localhost" : settings.host.c_str(), settings.user.c_str(),
        settings.password.empty() ? nullptr : settings.password.c_str(), settings.name.c_str(),
        use_socket ? 0 : static_cast<unsigned int>(settings.port),
        use_socket ? settings.socket.c_str() : nullptr, CLIENT_FOUND_ROWS);
    if (ok == nullptr) {
      failure = ServerError(connection);
      mysql_close(connection);
      if (made == 0) break;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(connection);
      ++made_;
    }
    ++made;
    freed_.notify_one();
  }

  if (made == 0) {
    log_.AppendLog("数据库连接失败（" + Where(settings) + "）：" + failure);
  } else if (made < wanted) {
    log_.AppendLog("数据库连接池只建立了 " + std::to_string(made) + "/" + std::to_string(wanted) +
                   " 个连接：" + failure);
  }
  return made;
}

void Database::ClosePool() {
  std::deque<MYSQL*> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
    made_ -= static_cast<int>(closing.size());
    closing_ = made_ > 0;
  }
  freed_.notify_all();
  for (MYSQL* connection : closing) mysql_close(connection);
}

int Database::PoolCount() const {
  std::lock_guard lock(mutex_);
  return closing_ ? 0 : made_;
}

Lease Database::Take() {
  MYSQL* connection = nullptr;
  int waited_ms = 0;
  {
    std::unique_lock lock(mutex_);
    if (made_ == 0 || closing_) return {};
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
    log_.AppendLog("数据库连接池已满：等待 " + std::to_string(waited_ms) +
                   " 毫秒仍没有空闲连接，语句未执行");
    return {};
  }
  // The ping re-establishes a connection the server dropped (automatic reconnection).
  if (mysql_ping(connection) != 0) {
    log_.AppendLog("数据库连接不可用：" + ServerError(connection));
    GiveBack(connection);
    return {};
  }
  return Lease(this, connection);
}

void Database::GiveBack(MYSQL* connection) {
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
    mysql_close(connection);
    freed_.notify_all();
  } else {
    freed_.notify_one();
  }
}

std::optional<uint64_t> Database::Execute(Lease& lease, std::string_view sql) {
  if (!lease) return std::nullopt;
  MYSQL* connection = lease.get();
  if (mysql_real_query(connection, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    log_.AppendLog("数据库语句失败：" + ServerError(connection));
    return std::nullopt;
  }
  // A statement that returned rows anyway: consume them so the connection stays usable.
  if (MYSQL_RES* result = mysql_store_result(connection)) {
    mysql_free_result(result);
  } else if (mysql_field_count(connection) != 0) {
    log_.AppendLog("数据库语句失败：" + ServerError(connection));
    return std::nullopt;
  }
  return static_cast<uint64_t>(mysql_affected_rows(connection));
}

std::optional<ResultSet> Database::Query(Lease& lease, std::string_view sql) {
  if (!lease) return std::nullopt;
  MYSQL* connection = lease.get();
  if (mysql_real_query(connection, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    log_.AppendLog("数据库语句失败：" + ServerError(connection));
    return std::nullopt;
  }
  MYSQL_RES* result = mysql_store_result(connection);
  if (result == nullptr) {
    if (mysql_field_count(connection) != 0) {
      log_.AppendLog("数据库语句失败：" + ServerError(connection));
      return std::nullopt;
    }
    return ResultSet();  // the statement returns no rows
  }

  const unsigned int field_count = mysql_num_fields(result);
  MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<std::string> columns;
  columns.reserve(field_count);
  for (unsigned int i = 0; i < field_count; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
  rows.reserve(mysql_num_rows(result));
  nulls.reserve(mysql_num_rows(result));
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<std::string> values(field_count);
    std::vector<bool> null(field_count, false);
    for (unsigned int i = 0; i < field_count; ++i) {
      if (row[i] == nullptr) {
        null[i] = true;
      } else {
        values[i].assign(row[i], lengths[i]);
      }
    }
    rows.push_back(std::move(values));
    nulls.push_back(std::move(null));
  }
  mysql_free_result(result);
  return ResultSet(std::move(columns), std::move(rows), std::move(nulls));
}

std::string Database::Quote(Lease& lease, std::string_view value) {
  std::string escaped(value.size() * 2 + 1, '\0');
  unsigned long length = lease ? mysql_real_escape_string(lease.get(), escaped.data(), value.data(),
                                                          static_cast<unsigned long>(value.size()))
                               : mysql_escape_string(escaped.data(), value.data(),
                                                     static_cast<unsigned long>(value.size()));
  if (length == static_cast<unsigned long>(-1)) length = 0;
  escaped.resize(length);
  return "'" + escaped + "'";
}

// --- Transaction

Transaction::Transaction(Database& db, Lease& lease) : db_(db), lease_(lease) {
  if (!lease_) return;
  SetReconnect(lease_.get(), false);
  began_ = db_.Execute(lease_, "BEGIN").has_value();
  if (!began_) SetReconnect(lease_.get(), true);
}

Transaction::~Transaction() {
  if (!began_) return;
  if (!done_) db_.Execute(lease_, "ROLLBACK");
  SetReconnect(lease_.get(), true);
}

bool Transaction::Commit() {
  if (!began_ || done_) return false;
  bool committed = db_.Execute(lease_, "COMMIT").has_value();
  if (!committed) db_.Execute(lease_, "ROLLBACK");
  done_ = true;
  return committed;
}

// --- numbers in statements

std::string FormatAmount(double x) {
  if (x >= -0.000001 && x <= 0.000001) return "0";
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

}  // namespace tablebot::store
