// Internals of the database pool shared by database.cpp and statement.cpp: one MariaDB
// connection with its prepared-statement cache, and the functions that run statements on it.
// A Connection is used by one thread at a time (whoever borrowed it from the pool).
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/result.h"
#include "store/database.h"

namespace tunelark::store::detail {

class Connection {
 public:
  // Opens a session with utf8mb4, time_zone '+00:00' and auto-reconnect off.
  static Result<std::unique_ptr<Connection>> open(const DatabaseOptions& options);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  MYSQL* handle() { return mysql_; }
  MonotonicTime openedAt() const { return openedAt_; }
  MonotonicTime lastUsed() const { return lastUsed_; }
  void touch() { lastUsed_ = systemMonotonicTime(); }

  // Set once the session is known to be unusable; a broken connection is closed, never
  // pooled again.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

  // True when the server side has closed the socket (killed session, server restart). It
  // costs one poll() and no round trip, so it runs on every borrow.
  bool socketClosed();

  // The cached prepared statement for `sql`, preparing it on a miss. `lostBeforeRun` is set
  // when the failure was a lost connection, which here means the statement never ran.
  Result<MYSQL_STMT*> statement(std::string_view sql, bool& lostBeforeRun);
  // Drops a statement whose state is no longer trusted.
  void forgetStatement(std::string_view sql);

 private:
  explicit Connection(MYSQL* mysql);
  void closeStatements();

  struct CachedStatement {
    MYSQL_STMT* stmt;
    std::uint64_t lastUse;
  };

  MYSQL* mysql_;
  MonotonicTime openedAt_;
  MonotonicTime lastUsed_;
  bool broken_ = false;
  std::unordered_map<std::string, CachedStatement> statements_;
  std::uint64_t useCounter_ = 0;
};

// True for errors after which the session cannot be trusted (client-side communication
// errors, a killed session, a server shutting down).
bool isConnectionError(const Error& error);

// The driver's current error on `mysql` as an Error.
Error connectionError(MYSQL* mysql);

// Runs one parameterised statement. Marks the connection broken on a communication error;
// sets `retryable` when the statement certainly did not run (lost before or while it was
// being sent), so the caller may repeat it on another connection.
Result<QueryResult> runStatement(Connection& connection, std::string_view sql,
                                 std::span<const SqlParam> params, bool& retryable);

// Runs a text of several statements through the text protocol, draining every result. On
// failure, `failedStatement` (when given) is set to the number of the statement that failed,
// counted from 1; the statements after it did not run.
Status runScript(Connection& connection, std::string_view sql, size_t* failedStatement = nullptr);

// Runs one statement without parameters or results (START TRANSACTION, COMMIT, ROLLBACK).
Status runCommand(Connection& connection, std::string_view sql);

}  // namespace tunelark::store::detail
