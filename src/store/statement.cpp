// Connection set-up and statement execution over the MariaDB C API. Everything the service
// sends goes through the binary protocol with "?" parameters; only migration scripts and
// the transaction commands use the text protocol.
#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "store/connection.h"

namespace tunelark::store::detail {
namespace {

// Enough for any number or date-time in text form; longer values are fetched again at their
// full length.
constexpr size_t kColumnBufferSize = 256;
// Prepared statements kept per connection. The service has well under this many distinct
// statements, so in practice every statement is prepared once per connection.
constexpr size_t kMaxCachedStatements = 64;

// Statements have no deadline, so a peer that vanishes without closing the socket would
// block a reader forever. Keep-alive probes find such a peer within about two minutes
// without limiting how long a live server may take to answer.
void enableKeepAlive(MYSQL* mysql) {
  int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd < 0) return;
  int on = 1;
  int idle = 60;
  int interval = 10;
  int count = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Error statementError(MYSQL_STMT* stmt) {
  return databaseError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
}

bool isBinary(const MYSQL_FIELD& field) {
  return field.charsetnr == 63 &&
         (field.type == MYSQL_TYPE_BLOB || field.type == MYSQL_TYPE_TINY_BLOB ||
          field.type == MYSQL_TYPE_MEDIUM_BLOB || field.type == MYSQL_TYPE_LONG_BLOB ||
          field.type == MYSQL_TYPE_STRING || field.type == MYSQL_TYPE_VAR_STRING ||
          field.type == MYSQL_TYPE_VARCHAR);
}

// Frees the statement's result set on every way out, so the statement can run again.
class ResultGuard {
 public:
  explicit ResultGuard(MYSQL_STMT* stmt) : stmt_(stmt) {}
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  ~ResultGuard() {
    if (metadata_ != nullptr) mysql_free_result(metadata_);
    if (dismissed_) return;
    mysql_stmt_free_result(stmt_);
    while (mysql_stmt_more_results(stmt_) && mysql_stmt_next_result(stmt_) == 0) {
      mysql_stmt_free_result(stmt_);
    }
  }
  void setMetadata(MYSQL_RES* metadata) { metadata_ = metadata; }
  // For a statement about to be closed, which frees its results itself.
  void dismiss() { dismissed_ = true; }

 private:
  MYSQL_STMT* stmt_;
  bool dismissed_ = false;
  MYSQL_RES* metadata_ = nullptr;
};

Result<QueryResult> readRows(MYSQL_STMT* stmt, MYSQL_RES* metadata) {
  QueryResult result;
  unsigned int count = mysql_num_fields(metadata);
  MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  result.columns.reserve(count);
  for (unsigned int i = 0; i < count; ++i) result.columns.emplace_back(fields[i].name);

  if (mysql_stmt_store_result(stmt) != 0) return statementError(stmt);

  std::vector<MYSQL_BIND> binds(count);
  std::vector<std::vector<char>> buffers(count, std::vector<char>(kColumnBufferSize));
  std::vector<unsigned long> lengths(count);
  std::vector<my_bool> nulls(count);
  std::vector<my_bool> truncated(count);
  for (unsigned int i = 0; i < count; ++i) {
    MYSQL_BIND& bind = binds[i];
    bind.buffer_type = isBinary(fields[i]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
    bind.buffer = buffers[i].data();
    bind.buffer_length = buffers[i].size();
    bind.length = &lengths[i];
    bind.is_null = &nulls[i];
    bind.error = &truncated[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return statementError(stmt);

  result.rows.reserve(mysql_stmt_num_rows(stmt));
  for (;;) {
    int status = mysql_stmt_fetch(stmt);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) return statementError(stmt);
    Row row;
    row.values.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
      if (nulls[i]) {
        row.values.emplace_back(std::nullopt);
      } else if (lengths[i] <= buffers[i].size()) {
        row.values.emplace_back(std::string(buffers[i].data(), lengths[i]));
      } else {
        std::string value(lengths[i], '\0');
        unsigned long length = 0;
        MYSQL_BIND full{};
        full.buffer_type = binds[i].buffer_type;
        full.buffer = value.data();
        full.buffer_length = value.size();
        full.length = &length;
        if (mysql_stmt_fetch_column(stmt, &full, i, 0) != 0) return statementError(stmt);
        value.resize(std::min<size_t>(length, value.size()));
        row.values.emplace_back(std::move(value));
      }
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

}  // namespace

Error connectionError(MYSQL* mysql) {
  return databaseError(mysql_error(mysql), mysql_errno(mysql));
}

Connection::Connection(MYSQL* mysql)
    : mysql_(mysql), openedAt_(systemMonotonicTime()), lastUsed_(openedAt_) {}

Connection::~Connection() {
  closeStatements();
  mysql_close(mysql_);
}

Result<std::unique_ptr<Connection>> Connection::open(const DatabaseOptions& options) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return databaseError("MySQL client out of memory", CR_OUT_OF_MEMORY);
  unsigned int connectTimeout = 10;
  // Sending a statement may block on a full socket buffer; a server that takes no bytes for a
  // minute is gone. Reading has no limit because statements run without deadlines.
  unsigned int writeTimeout = 60;
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // Auto-reconnect would silently open a session without the time zone set below.
  my_bool reconnect = 0;
  my_bool localInfile = 0;
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  const std::string host = options.host.empty() ? "127.0.0.1" : options.host;
  if (mysql_real_connect(mysql, host.c_str(), options.user.c_str(), options.password.c_str(),
                         database, options.port, nullptr, 0) == nullptr) {
    Error error = connectionError(mysql);
    mysql_close(mysql);
    return error;
  }
  enableKeepAlive(mysql);
  return std::unique_ptr<Connection>(new Connection(mysql));
}

bool Connection::socketClosed() {
  pollfd fd{};
  fd.fd = static_cast<int>(mysql_get_socket(mysql_));
  fd.events = POLLIN;
  if (fd.fd < 0) return true;
  // An idle session never has anything to read: readable means end of file, an error packet
  // of a killed session, or a protocol state we no longer understand.
  int ready = poll(&fd, 1, 0);
  return ready != 0;
}

Result<MYSQL_STMT*> Connection::statement(std::string_view sql, bool& lostBeforeRun) {
  lostBeforeRun = false;
  std::string key(sql);
  if (auto found = statements_.find(key); found != statements_.end()) {
    found->second.lastUse = ++useCounter_;
    return found->second.stmt;
  }
  if (statements_.size() >= kMaxCachedStatements) {
    auto oldest = std::min_element(
        statements_.begin(), statements_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    mysql_stmt_close(oldest->second.stmt);
    statements_.erase(oldest);
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return connectionError(mysql_);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error error = statementError(stmt);
    mysql_stmt_close(stmt);
    if (isConnectionError(error)) {
      markBroken();
      lostBeforeRun = true;
    }
    return error;
  }
  statements_.emplace(std::move(key), CachedStatement{stmt, ++useCounter_});
  return stmt;
}

void Connection::forgetStatement(std::string_view sql) {
  if (auto found = statements_.find(std::string(sql)); found != statements_.end()) {
    mysql_stmt_close(found->second.stmt);
    statements_.erase(found);
  }
}

void Connection::closeStatements() {
  for (auto& [sql, cached] : statements_) mysql_stmt_close(cached.stmt);
  statements_.clear();
}

Result<QueryResult> runStatement(Connection& connection, std::string_view sql,
                                 std::span<const SqlParam> params, bool& retryable) {
  retryable = false;
  bool lostBeforeRun = false;
  auto prepared = connection.statement(sql, lostBeforeRun);
  if (!prepared.ok()) {
    retryable = lostBeforeRun;
    return prepared.error();
  }
  MYSQL_STMT* stmt = *prepared;
  connection.touch();

  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return Error{fmt::format("statement takes {} parameters, {} given", expected, params.size())};
  }

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            bind.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = const_cast<std::int64_t*>(&value);
          } else if constexpr (std::is_same_v<T, double>) {
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = const_cast<double*>(&value);
          } else {
            const std::string& bytes = [&]() -> const std::string& {
              if constexpr (std::is_same_v<T, Blob>) {
                return value.bytes;
              } else {
                return value;
              }
            }();
            bind.buffer_type = std::is_same_v<T, Blob> ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            bind.buffer = const_cast<char*>(bytes.data());
            bind.buffer_length = bytes.size();
            lengths[i] = bytes.size();
            bind.length = &lengths[i];
          }
        },
        params[i]);
  }

  auto fail = [&](Error error) -> Result<QueryResult> {
    if (isConnectionError(error)) connection.markBroken();
    return error;
  };

  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return fail(statementError(stmt));
  }
  if (mysql_stmt_execute(stmt) != 0) {
    Error error = statementError(stmt);
    // "Server has gone away" is raised when the request could not be written, so the server
    // never saw it; "lost connection" during the answer may follow a statement that ran.
    retryable = error.kind == ErrorKind::kServerGone;
    return fail(std::move(error));
  }

  ResultGuard guard(stmt);
  MYSQL_RES* metadata = mysql_stmt_result_metadata(stmt);
  if (metadata == nullptr) {
    if (mysql_stmt_errno(stmt) != 0) return fail(statementError(stmt));
    QueryResult result;
    result.affectedRows = mysql_stmt_affected_rows(stmt);
    return result;
  }
  guard.setMetadata(metadata);
  auto rows = readRows(stmt, metadata);
  if (!rows.ok()) {
    // A statement whose rows failed half-way (an error raised while rows were produced)
    // leaves the driver's statement state unusable: executing it again waits forever for
    // rows that never come. Closing it is the only reliable reset.
    mysql_free_result(metadata);
    guard.setMetadata(nullptr);
    guard.dismiss();
    connection.forgetStatement(sql);
    return fail(rows.error());
  }
  return rows;
}

Status runScript(Connection& connection, std::string_view sql, size_t* failedStatement) {
  MYSQL* mysql = connection.handle();
  connection.touch();
  size_t statement = 1;
  auto fail = [&]() -> Status {
    if (failedStatement != nullptr) *failedStatement = statement;
    Error error = connectionError(mysql);
    if (isConnectionError(error)) connection.markBroken();
    return error;
  };
  // Several statements per text are allowed only for the duration of the script, so no
  // other text sent on this session can ever smuggle in a second statement.
  if (mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) return fail();
  Status status;
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    status = fail();
  } else {
    for (;;) {
      MYSQL_RES* result = mysql_store_result(mysql);
      if (result != nullptr) {
        mysql_free_result(result);
      } else if (mysql_field_count(mysql) != 0) {
        status = fail();
        break;
      }
      ++statement;
      int next = mysql_next_result(mysql);
      if (next > 0) {
        status = fail();
        break;
      }
      if (next < 0) break;
    }
  }
  if (!connection.broken() &&
      mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    Error off = connectionError(mysql);
    if (isConnectionError(off)) connection.markBroken();
    if (status.ok()) status = off;
  }
  return status;
}

Status runCommand(Connection& connection, std::string_view sql) {
  MYSQL* mysql = connection.handle();
  connection.touch();
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    Error error = connectionError(mysql);
    if (isConnectionError(error)) connection.markBroken();
    return error;
  }
  if (MYSQL_RES* result = mysql_store_result(mysql); result != nullptr) {
    mysql_free_result(result);
  }
  return {};
}

}  // namespace tunelark::store::detail
