// The MariaDB/MySQL connection pool that the whole process shares. Safe for concurrent use
// from any thread: each statement borrows a connection and returns it; a Transaction holds
// one connection from begin to commit or rollback.
//
// Every value travels as a "?" parameter of a prepared statement. Result values arrive as
// text (numbers and date-times in the server's text form, "2024-01-02 03:04:05.123456") or
// raw bytes for binary columns; NULL is an empty optional.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tunelark::store {

// Bytes for a binary column (an address, say), sent as a blob rather than as text.
struct Blob {
  std::string bytes;
};

using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using SqlValue = std::optional<std::string>;

struct Row {
  std::vector<SqlValue> values;

  const SqlValue& operator[](size_t column) const { return values.at(column); }
  // The column as text; NULL reads as the empty text.
  std::string text(size_t column) const { return values.at(column).value_or(""); }
  // The column as a whole number; nothing when it is absent, NULL or not a number.
  std::optional<std::int64_t> integer(size_t column) const;
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::uint64_t affectedRows = 0;
};

// MariaDB error numbers, as they stand in Error::code. Callers decide on Error::kind, which
// databaseError maps from these.
inline constexpr int kErrorDuplicateKey = 1062;
inline constexpr int kErrorDeadlock = 1213;
inline constexpr int kErrorLockWaitTimeout = 1205;
// A Galera node that is not (or no longer) part of the primary component refuses statements
// with this number ("WSREP has not yet prepared node for application use", "Not connected to
// Primary Component") until it rejoins.
inline constexpr int kErrorNodeNotReady = 1047;
// The server refuses a new session: as many as max_connections are open, as many as the
// global max_user_connections, or as many as the user's own MAX_USER_CONNECTIONS.
inline constexpr int kErrorTooManyConnections = 1040;
inline constexpr int kErrorTooManyUserConnections = 1203;
inline constexpr int kErrorUserLimitReached = 1226;
// Client-side: the server went away before the statement was sent, or during it.
inline constexpr int kErrorServerGone = 2006;
inline constexpr int kErrorServerLost = 2013;
// Server-side: the session was killed (KILL CONNECTION) while a statement ran.
inline constexpr int kErrorConnectionKilled = 1927;

// The kind of MariaDB error `number` (a server or a client error number; 0 for none).
ErrorKind databaseErrorKind(unsigned int number);
// True for an error of the database or of the connection to it (a kind databaseErrorKind
// gives, other than kNone): its text is the driver's, for the log and never for a client.
bool isDatabaseError(const Error& error);
// An Error with the driver's text, the kind of `number` and the number itself. The number
// 1047 is a node that is not ready only when its text is Galera's; otherwise kOtherDatabase.
Error databaseError(std::string message, unsigned int number);

struct DatabaseOptions {
  std::string host = "127.0.0.1";  // empty means the local machine
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  size_t maxOpen = 25;
  size_t maxIdle = 10;
  // Idle connections above maxIdle are kept this long after their last use, so that a
  // load that swings does not close and reopen sessions on every swing.
  std::chrono::milliseconds surplusIdle{2000};
  std::chrono::seconds maxLifetime{180};
  // When the server refuses a new session (too many connections), a borrow waits this long
  // for a connection another borrower gives back, and then fails with kTooManyConnections.
  // Meanwhile the pool opens no session until a pause after the refusal has passed, a pause
  // that doubles with each refusal in a row, from 20 ms up to a second; the connections it
  // has go on serving.
  std::chrono::milliseconds refusedWait{5000};
  // The longest a borrow waits for a connection when every one it may take is in use; it
  // then fails with kPoolTimedOut rather than queue behind slow borrowers without end.
  std::chrono::milliseconds borrowTimeout{5000};
  // Connections that read borrowers (BorrowClass::kRead) can never take all together: reads
  // hold at most maxOpen - writeReserve at once (at least one), so that writes always find
  // one while slow reads fill the rest.
  size_t writeReserve = 5;
  // The time that the sessions' NOW() and UTC_TIMESTAMP() read. Empty: the server's own
  // clock. Otherwise each borrowed session is first set to this clock's reading (SET
  // timestamp), so that the database agrees with a test's clock.
  WallClock sessionTime;
};

// Splits "host[:port]" (IPv6 in brackets) into the options' host and port; an empty host is
// the local machine, a missing port is 3306. Returns an error for a port that is not a number.
Status parseHostAndPort(std::string_view hostAndPort, DatabaseOptions& options);

class Database;
class LeaseFence;

// Whether a borrower only reads. Reads share what the pool keeps back for writes with no one
// (DatabaseOptions::writeReserve); a borrow made outside any BorrowScope is a write.
enum class BorrowClass { kWrite, kRead };

// Sets the class of the borrows this thread makes while the scope lives (a request that only
// reads opens one around its handler), and notes whether one of them failed for want of a
// connection (kPoolTimedOut, or kTooManyConnections from a server that refuses sessions).
// Scopes nest: the innermost sets the class and is told of the failures. Lives on one thread;
// not safe for concurrent use.
class BorrowScope {
 public:
  explicit BorrowScope(BorrowClass borrowClass);
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;
  ~BorrowScope();

  // True once a borrow of this thread within the scope found no connection in time.
  bool poolRefused() const { return poolRefused_; }

 private:
  friend class Database;
  BorrowClass class_;
  bool poolRefused_ = false;
  BorrowScope* outer_;
};

// True for the failures of a borrow that found no connection in time: kPoolTimedOut and
// kTooManyConnections.
bool isPoolRefusal(const Error& error);

// One borrowed connection held for a sequence of statements outside any transaction, for
// work that needs session state such as a named lock (GET_LOCK ... RELEASE_LOCK must run on
// the same session). Returned to the pool on destruction. Not safe for concurrent use.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Result<QueryResult> query(std::string_view sql, std::span<const SqlParam> params = {});
  Result<QueryResult> query(std::string_view sql, std::initializer_list<SqlParam> params) {
    return query(sql, std::span<const SqlParam>(params.begin(), params.size()));
  }
  // Runs a text of several statements. On failure, `failedStatement` (when given) is the
  // number of the statement that failed, from 1; none after it ran.
  Status execScript(std::string_view sql, size_t* failedStatement = nullptr);

 private:
  friend class Database;
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One transaction on one borrowed connection. Destroyed without commit it rolls back and
// returns the connection. A transaction begun under a lease fence (store/lease_fence.h) checks
// the fence last before its commit. Not safe for concurrent use.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<QueryResult> query(std::string_view sql, std::span<const SqlParam> params = {});
  Result<QueryResult> query(std::string_view sql, std::initializer_list<SqlParam> params) {
    return query(sql, std::span<const SqlParam>(params.begin(), params.size()));
  }
  // Commits; on failure the transaction is rolled back. Either way it is finished. Under a
  // fence that no longer holds, nothing is committed and the fence's error is returned.
  Status commit();
  void rollback();

  // True once the transaction's connection was lost (a killed session, a cut connection),
  // whether during a statement or during the commit. A transaction lost before its commit
  // was rolled back by the server; statements and the commit then fail with the lost
  // connection's error number, so that the caller can tell this from its own failures.
  bool connectionLost() const { return lost_.has_value(); }

  // Closes the connection when the transaction ends, however it ends, instead of returning it
  // to the pool: for a transaction that may leave session state behind (a user variable) that
  // the connection's next borrower must never meet.
  void closeSessionAfter();

  // Names the statement that tells, afterwards and on another connection, whether this
  // transaction committed: a count of rows that only this transaction writes (a row by its
  // new random key). Only the last one named is kept.
  struct CommitWitness {
    std::string sql;
    std::vector<SqlParam> params;
  };
  void setCommitWitness(CommitWitness witness) { witness_ = std::move(witness); }
  const std::optional<CommitWitness>& commitWitness() const { return witness_; }

 private:
  friend class Database;
  struct State;
  explicit Transaction(std::unique_ptr<State> state);
  Error finished() const;
  std::unique_ptr<State> state_;
  std::optional<Error> lost_;  // the error that lost the connection
  std::optional<CommitWitness> witness_;
  const LeaseFence* fence_ = nullptr;
};

class Database {
 public:
  // Opens the pool and checks that the server answers with one connection. Every session
  // runs with time_zone '+00:00'. On failure returns the driver's error text.
  static Result<std::unique_ptr<Database>> open(const DatabaseOptions& options);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one statement on a pooled connection. A connection found dead (server restarted,
  // idle time-out) is replaced and the statement tried once more on a new one when it
  // cannot have run yet.
  Result<QueryResult> query(std::string_view sql, std::span<const SqlParam> params = {});
  Result<QueryResult> query(std::string_view sql, std::initializer_list<SqlParam> params) {
    return query(sql, std::span<const SqlParam>(params.begin(), params.size()));
  }

  // Runs a text that may hold several statements (a migration file), without parameters.
  Status execScript(std::string_view sql);

  Result<Transaction> begin();
  // A transaction whose commit first checks `fence` (store/lease_fence.h), for the writes of
  // a leased job. REQUIRES: `fence` outlives the transaction.
  Result<Transaction> begin(const LeaseFence& fence);

  // Borrows one connection for the caller's exclusive use until the Session is destroyed.
  Result<Session> session();

  // Closes every idle connection and refuses further use. Connections still borrowed are
  // closed when they come back.
  // REQUIRES: every Transaction and Session of this pool ends before the Database is
  // destroyed.
  void close();

  // Connections open now (borrowed and idle); for tests and diagnostics.
  size_t openConnections() const;
  // Connections open and waiting in the pool now.
  size_t idleConnections() const;
  // Borrows since start that had to wait because every connection was in use.
  std::uint64_t poolWaits() const;
  // New sessions the server refused since start (too many connections).
  std::uint64_t refusedOpens() const;
  // Borrows since start that failed with kPoolTimedOut.
  std::uint64_t borrowTimeouts() const;
  // Connections borrowed now by readers (BorrowClass::kRead).
  size_t readsInUse() const;

 private:
  friend class Transaction;
  friend class Session;
  struct Pool;
  explicit Database(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Runs a one-number query and returns the first column of the first row. Any failure, an
// empty result or a value that is not an integer gives the error "Error fetching data".
Result<std::int64_t> getDbCount(Database& db, std::string_view query,
                                std::span<const SqlParam> params = {});

}  // namespace tunelark::store
