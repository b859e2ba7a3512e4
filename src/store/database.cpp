// The pool keeps idle connections newest-last and hands out the most recently used one, so
// a quiet period lets the older ones age out through the lifetime limit. Connections given
// back above the idle limit stay for a short while (surplusIdle) before they are closed:
// under load the number borrowed swings by more than the limit within milliseconds, and
// closing at once made the next swing open new sessions.
//
// Every wait for a connection is bounded (borrowTimeout), and reads may hold only part of the
// pool: slow reads that fill their share leave the writes' reserve free. Writers and readers
// wait on condition variables of their own, so that a connection given back while the reads'
// share is full wakes a writer, never only a reader that could not take it.
#include "store/database.h"

#include <errmsg.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "store/connection.h"
#include "store/lease_fence.h"

namespace tunelark::store {

std::optional<std::int64_t> Row::integer(size_t column) const {
  if (column >= values.size() || !values[column]) return std::nullopt;
  const std::string& text = *values[column];
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using detail::Connection;

namespace {

// A connection that sat idle this long is pinged before use: the socket check alone cannot
// see a peer that vanished without closing it.
constexpr auto kPingAfterIdle = std::chrono::seconds(5);
constexpr unsigned kDefaultPort = 3306;
constexpr const char* kTransactionDone = "transaction has already been committed or rolled back";
constexpr const char* kSessionDone = "session has already been returned to the pool";
// The pause before a session is tried again after the server refused one for too many
// connections; it doubles with each refusal in a row. Short at first, since a session of
// another process may end any moment; long enough at its ceiling that a pool far above the
// server's limit does not knock on every borrow.
constexpr std::chrono::milliseconds kFirstReopenPause{20};
constexpr std::chrono::milliseconds kMaxReopenPause{1000};

}  // namespace

struct Database::Pool {
  // A borrowed connection; returns itself to the pool when destroyed.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> connection, BorrowClass borrowClass)
        : pool_(pool), connection_(std::move(connection)), class_(borrowClass) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        pool_ = other.pool_;
        connection_ = std::move(other.connection_);
        class_ = other.class_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }
    void release() {
      if (connection_) pool_->giveBack(std::move(connection_), class_);
    }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
    BorrowClass class_;
  };

  explicit Pool(DatabaseOptions o) : options(std::move(o)), readLimit(readShare(options)) {}

  // What all reads may hold at once; 0 for no limit.
  static size_t readShare(const DatabaseOptions& options) {
    if (options.maxOpen == 0) return 0;
    return options.maxOpen > options.writeReserve ? options.maxOpen - options.writeReserve : 1;
  }

  Result<Lease> borrow(BorrowClass borrowClass);
  // A borrow of the class of this thread's innermost BorrowScope (a write outside any), whose
  // refusal for want of a connection that scope is told of.
  Result<Lease> borrowForThisThread();
  // Hands out `connection`, set to the session time when one is given.
  Result<Lease> lend(std::unique_ptr<Connection> connection, BorrowClass borrowClass);
  void giveBack(std::unique_ptr<Connection> connection, BorrowClass borrowClass);
  // Ends a borrow that got no connection after all: what it counted is given up and a waiter
  // may take its place. REQUIRES: mutex held.
  void dropBorrow(BorrowClass borrowClass);
  // Wakes a writer, and a reader when the reads' share has room. REQUIRES: mutex held.
  void wakeWaiters();
  bool readsFull() const { return readLimit != 0 && readsOut >= readLimit; }
  bool usable(Connection& connection);
  bool expired(const Connection& connection) const {
    return systemMonotonicTime() - connection.openedAt() >= options.maxLifetime;
  }
  bool atLimit() const { return options.maxOpen != 0 && open >= options.maxOpen; }
  // Counts a refused session and sets the pause before the next one is tried.
  // REQUIRES: mutex held.
  void noteRefusal(const Error& refusal);
  // Moves the idle connections above the idle limit that went unused for surplusIdle into
  // `surplus`, to be closed outside the lock. REQUIRES: mutex held.
  void takeSurplus(std::vector<std::unique_ptr<Connection>>& surplus);

  const DatabaseOptions options;
  const size_t readLimit;
  mutable std::mutex mutex;
  std::condition_variable returned;               // writers wait here
  std::condition_variable readable;               // readers wait here
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex
  size_t open = 0;             // guarded by mutex: borrowed, idle and being opened
  size_t readsOut = 0;         // guarded by mutex: borrowed by readers and being opened for them
  std::uint64_t timeouts = 0;  // guarded by mutex: borrows that failed with kPoolTimedOut
  std::uint64_t waits = 0;     // guarded by mutex: borrows that found every connection in use
  std::uint64_t refused = 0;   // guarded by mutex: sessions the server refused (too many)
  int refusalsInRow = 0;       // guarded by mutex: refusals since the last session opened
  MonotonicTime reopenAt{};    // guarded by mutex: no session is opened before this moment
  bool closed = false;         // guarded by mutex
};

bool Database::Pool::usable(Connection& connection) {
  if (expired(connection) || connection.socketClosed()) return false;
  if (systemMonotonicTime() - connection.lastUsed() > kPingAfterIdle) {
    return mysql_ping(connection.handle()) == 0;
  }
  return true;
}

void Database::Pool::takeSurplus(std::vector<std::unique_ptr<Connection>>& surplus) {
  auto now = systemMonotonicTime();
  size_t stale = 0;
  while (idle.size() - stale > options.maxIdle &&
         now - idle[stale]->lastUsed() >= options.surplusIdle) {
    ++stale;
  }
  if (stale == 0) return;
  for (size_t i = 0; i < stale; ++i) surplus.push_back(std::move(idle[i]));
  idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale));
  open -= stale;
}

Result<Database::Pool::Lease> Database::Pool::borrow(BorrowClass borrowClass) {
  const bool reader = borrowClass == BorrowClass::kRead;
  std::condition_variable& wakeUp = reader ? readable : returned;
  // Declared before the lock, so that these close after it is released.
  std::vector<std::unique_ptr<Connection>> surplus;
  std::unique_lock lock(mutex);
  takeSurplus(surplus);
  const MonotonicTime deadline = systemMonotonicTime() + options.borrowTimeout;
  // Set once this borrow has met a server that refuses new sessions: from then on it waits
  // for a connection given back, or for the pause before the next try, until this moment.
  std::optional<MonotonicTime> refusedDeadline;
  bool waited = false;
  for (;;) {
    if (closed) return Error{"sql: database is closed"};
    const bool mayTake = !reader || !readsFull();
    if (mayTake && !idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      idle.pop_back();
      if (reader) ++readsOut;
      lock.unlock();
      if (usable(*connection)) return lend(std::move(connection), borrowClass);
      connection.reset();
      lock.lock();
      --open;
      if (reader) --readsOut;
      continue;
    }
    const MonotonicTime now = systemMonotonicTime();
    if (mayTake && !atLimit() && now >= reopenAt) {
      ++open;
      if (reader) ++readsOut;
      // After a refusal one borrower at a time asks the server again; the others wait for
      // its answer.
      if (refusalsInRow > 0) reopenAt = now + kMaxReopenPause;
      lock.unlock();
      auto connection = Connection::open(options);
      lock.lock();
      if (connection.ok() || connection.error().kind != ErrorKind::kTooManyConnections) {
        refusalsInRow = 0;
        reopenAt = MonotonicTime{};
      }
      if (connection.ok()) {
        lock.unlock();
        return lend(std::move(connection).value(), borrowClass);
      }
      dropBorrow(borrowClass);
      if (connection.error().kind != ErrorKind::kTooManyConnections) {
        return connection.error();
      }
      noteRefusal(connection.error());
      if (!refusedDeadline) refusedDeadline = now + options.refusedWait;
      continue;
    }
    if (mayTake && !refusedDeadline && now < reopenAt) {
      refusedDeadline = now + options.refusedWait;
    }
    if (!waited) ++waits;
    waited = true;
    if (refusedDeadline && now >= *refusedDeadline) {
      return Error{fmt::format("Too many connections: the server refuses new sessions and none "
                               "of the pool's {} came free within {} ms",
                               open, options.refusedWait.count()),
                   ErrorKind::kTooManyConnections, kErrorTooManyConnections};
    }
    if (now >= deadline) {
      ++timeouts;
      return Error{
          fmt::format("Database pool: no connection came free within {} ms ({} of {} in "
                      "use, {} by reads)",
                      options.borrowTimeout.count(), open - idle.size(), options.maxOpen, readsOut),
          ErrorKind::kPoolTimedOut};
    }
    MonotonicTime until = deadline;
    if (refusedDeadline) until = std::min(until, *refusedDeadline);
    if (mayTake && !atLimit() && now < reopenAt) until = std::min(until, reopenAt);
    wakeUp.wait_until(lock, until);
  }
}

namespace {
thread_local BorrowScope* innermostScope = nullptr;
}  // namespace

BorrowScope::BorrowScope(BorrowClass borrowClass) : class_(borrowClass), outer_(innermostScope) {
  innermostScope = this;
}

BorrowScope::~BorrowScope() { innermostScope = outer_; }

bool isPoolRefusal(const Error& error) {
  return error.kind == ErrorKind::kPoolTimedOut || error.kind == ErrorKind::kTooManyConnections;
}

Result<Database::Pool::Lease> Database::Pool::borrowForThisThread() {
  BorrowScope* scope = innermostScope;
  auto lease = borrow(scope != nullptr ? scope->class_ : BorrowClass::kWrite);
  if (!lease.ok() && scope != nullptr && isPoolRefusal(lease.error())) scope->poolRefused_ = true;
  return lease;
}

void Database::Pool::dropBorrow(BorrowClass borrowClass) {
  --open;
  if (borrowClass == BorrowClass::kRead) --readsOut;
  wakeWaiters();
}

void Database::Pool::wakeWaiters() {
  returned.notify_one();
  if (!readsFull()) readable.notify_one();
}

void Database::Pool::noteRefusal(const Error& refusal) {
  ++refused;
  ++refusalsInRow;
  // The first refusal of a run is logged; the ones that follow it within the pauses are the
  // same news.
  if (refusalsInRow == 1) {
    logf("Database refused a new session ({}); waiting for one of the {} open", refusal.message,
         open);
  }
  auto pause = kFirstReopenPause * (1 << std::min(refusalsInRow - 1, 10));
  reopenAt = systemMonotonicTime() + std::min<std::chrono::milliseconds>(pause, kMaxReopenPause);
}

Result<Database::Pool::Lease> Database::Pool::lend(std::unique_ptr<Connection> connection,
                                                   BorrowClass borrowClass) {
  Lease lease(this, std::move(connection), borrowClass);
  if (!options.sessionTime) return lease;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    options.sessionTime().time_since_epoch())
                    .count();
  Status set = detail::runCommand(
      *lease, fmt::format("SET timestamp = {}.{:06}", micros / 1000000, micros % 1000000));
  if (!set.ok()) return set.error();
  return lease;
}

void Database::Pool::giveBack(std::unique_ptr<Connection> connection, BorrowClass borrowClass) {
  bool keep = !connection->broken() && !expired(*connection);
  std::vector<std::unique_ptr<Connection>> surplus;
  {
    std::lock_guard lock(mutex);
    if (borrowClass == BorrowClass::kRead) --readsOut;
    size_t kept =
        options.maxOpen == 0 ? options.maxIdle : std::max(options.maxIdle, options.maxOpen);
    if (keep && !closed && idle.size() < kept) {
      idle.push_back(std::move(connection));
    } else {
      --open;
    }
    takeSurplus(surplus);
    wakeWaiters();
  }
  // Closing talks to the server (COM_QUIT), so it happens outside the lock.
  connection.reset();
  surplus.clear();
}

// ---------------------------------------------------------------------------------------------

Status parseHostAndPort(std::string_view hostAndPort, DatabaseOptions& options) {
  std::string_view host = hostAndPort;
  std::string_view port;
  bool hasPort = false;
  auto invalid = [&](std::string_view why) {
    return Error{fmt::format("address {}: {}", hostAndPort, why)};
  };
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in address");
    host = hostAndPort.substr(1, close - 1);
    std::string_view rest = hostAndPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("unexpected text after ']'");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = hostAndPort.find(':');
    // Several colons without brackets can only be an IPv6 address without a port.
    if (colon != std::string_view::npos && hostAndPort.rfind(':') == colon) {
      host = hostAndPort.substr(0, colon);
      port = hostAndPort.substr(colon + 1);
      hasPort = true;
    }
  }
  unsigned portNumber = kDefaultPort;
  if (hasPort) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
        portNumber == 0 || portNumber > 65535) {
      return invalid("invalid port");
    }
  }
  options.host = host.empty() ? "127.0.0.1" : std::string(host);
  options.port = portNumber;
  return {};
}

// ---------------------------------------------------------------------------------------------

struct Session::State {
  Database::Pool::Lease lease;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<QueryResult> Session::query(std::string_view sql, std::span<const SqlParam> params) {
  if (!state_) return Error{kSessionDone};
  bool retryable = false;
  return detail::runStatement(*state_->lease, sql, params, retryable);
}

Status Session::execScript(std::string_view sql, size_t* failedStatement) {
  if (!state_) return Error{kSessionDone};
  return detail::runScript(*state_->lease, sql, failedStatement);
}

// ---------------------------------------------------------------------------------------------

struct Transaction::State {
  explicit State(Database::Pool::Lease borrowed) : lease(std::move(borrowed)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Ends the lease: a session asked to close is closed, never pooled again.
  ~State() {
    if (closeAfter && lease.operator->() != nullptr) lease->markBroken();
  }

  Database::Pool::Lease lease;
  bool closeAfter = false;  // the session may hold state its next borrower must not meet
};

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transaction::Transaction(Transaction&& other) noexcept
    : state_(std::move(other.state_)),
      lost_(std::move(other.lost_)),
      witness_(std::move(other.witness_)),
      fence_(other.fence_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    state_ = std::move(other.state_);
    lost_ = std::move(other.lost_);
    witness_ = std::move(other.witness_);
    fence_ = other.fence_;
  }
  return *this;
}

Error Transaction::finished() const {
  return lost_ ? lost_->withMessage(kTransactionDone) : Error{kTransactionDone};
}

Transaction::~Transaction() { rollback(); }

Result<QueryResult> Transaction::query(std::string_view sql, std::span<const SqlParam> params) {
  if (!state_) return finished();
  bool retryable = false;
  auto result = detail::runStatement(*state_->lease, sql, params, retryable);
  // The server rolled back whatever the session held when it went away; nothing more can
  // run in this transaction.
  if (state_->lease->broken()) {
    lost_ = result.ok() || result.error().code == 0 ? databaseError("", kErrorServerLost)
                                                    : result.error();
    state_.reset();
  }
  return result;
}

void Transaction::closeSessionAfter() {
  if (state_) state_->closeAfter = true;
}

Status Transaction::commit() {
  if (!state_) return finished();
  if (fence_ != nullptr) {
    // In the transaction itself, so that the check and the writes commit together or not at
    // all. A check that lost the connection has reset the state already.
    if (Status fenced = fence_->check(*this); !fenced) {
      rollback();
      return fenced;
    }
  }
  std::unique_ptr<State> state = std::move(state_);
  Status status = detail::runCommand(*state->lease, "COMMIT");
  if (!status.ok()) {
    if (state->lease->broken()) {
      lost_ = status.error().code == 0 ? databaseError("", kErrorServerLost) : status.error();
    } else {
      (void)detail::runCommand(*state->lease, "ROLLBACK");
    }
  }
  return status;
}

void Transaction::rollback() {
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  if (!state->lease->broken()) (void)detail::runCommand(*state->lease, "ROLLBACK");
}

// ---------------------------------------------------------------------------------------------

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

Database::~Database() { close(); }

Result<std::unique_ptr<Database>> Database::open(const DatabaseOptions& options) {
  // mysql_init would initialise the library lazily, which is not thread-safe.
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });

  std::unique_ptr<Database> database(new Database(std::make_unique<Pool>(options)));
  auto lease = database->pool_->borrowForThisThread();
  if (!lease.ok()) return lease.error();
  return database;
}

Result<QueryResult> Database::query(std::string_view sql, std::span<const SqlParam> params) {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->borrowForThisThread();
    if (!lease.ok()) return lease.error();
    bool retryable = false;
    auto result = detail::runStatement(**lease, sql, params, retryable);
    if (result.ok() || !retryable || attempt > 0) return result;
  }
}

Status Database::execScript(std::string_view sql) {
  auto lease = pool_->borrowForThisThread();
  if (!lease.ok()) return lease.error();
  return detail::runScript(**lease, sql);
}

Result<Transaction> Database::begin() { return begin(LeaseFence::none()); }

Result<Transaction> Database::begin(const LeaseFence& fence) {
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->borrowForThisThread();
    if (!lease.ok()) return lease.error();
    Status started = detail::runCommand(**lease, "START TRANSACTION");
    if (started.ok()) {
      Transaction tx(std::make_unique<Transaction::State>(std::move(lease).value()));
      if (fence.leased()) tx.fence_ = &fence;
      return tx;
    }
    // A lost session cannot have started anything, so one more try on another is safe.
    if (!(*lease)->broken() || attempt > 0) return started.error();
  }
}

Result<Session> Database::session() {
  auto lease = pool_->borrowForThisThread();
  if (!lease.ok()) return lease.error();
  return Session(std::make_unique<Session::State>(Session::State{std::move(lease).value()}));
}

void Database::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= idle.size();
  }
  pool_->returned.notify_all();
  pool_->readable.notify_all();
}

size_t Database::openConnections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->open;
}

std::uint64_t Database::poolWaits() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->waits;
}

std::uint64_t Database::borrowTimeouts() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->timeouts;
}

size_t Database::readsInUse() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->readsOut;
}

std::uint64_t Database::refusedOpens() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->refused;
}

size_t Database::idleConnections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

Result<std::int64_t> getDbCount(Database& db, std::string_view query,
                                std::span<const SqlParam> params) {
  const Error failed{"Error fetching data"};
  auto result = db.query(query, params);
  if (!result.ok() || result->rows.empty() || result->rows[0].values.empty() ||
      !result->rows[0][0].has_value()) {
    return failed;
  }
  const std::string& text = *result->rows[0][0];
  std::int64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return failed;
  return count;
}

}  // namespace tunelark::store
