// hiredis contexts never recover from an error by themselves, so a context that saw one is
// freed and a later borrow connects afresh. While the server is unreachable, borrowers fail
// at once for a short while after each failed connect instead of each paying the connect
// time-out: during an outage the cache then costs the service nothing.
#include "store/cache.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/metrics.h"
#include "store/cache_log.h"

namespace tunelark::store {
namespace {

constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr std::chrono::seconds kDefaultLifetime{86400};

timeval toTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

// Sends one command in the binary-safe argument form: keys and values are never parsed as
// part of a command text.
ReplyPtr command(redisContext* context, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// A reply that is not an error, or the error text of the context or the reply.
Result<ReplyPtr> expectReply(redisContext* context, ReplyPtr reply) {
  if (!reply) return Error{context->errstr[0] != '\0' ? context->errstr : "no reply from redis"};
  if (reply->type == REDIS_REPLY_ERROR) return Error{std::string(reply->str, reply->len)};
  return reply;
}

// An idle connection has nothing to read; readable means the server closed it.
bool socketClosed(redisContext* context) {
  pollfd fd{};
  fd.fd = context->fd;
  fd.events = POLLIN;
  return fd.fd < 0 || poll(&fd, 1, 0) != 0;
}

}  // namespace

std::string loggedKey(std::string_view key) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  return std::string(key.substr(0, colon + 1)) + "<redacted>";
}

struct Cache::Pool {
  explicit Pool(CacheOptions o) : options(std::move(o)) {}
  ~Pool() {
    for (redisContext* context : idle) redisFree(context);
  }

  Result<ContextPtr> connectOne();
  // A context, and whether it was already used before (and so may have gone stale).
  Result<std::pair<ContextPtr, bool>> borrow();
  void giveBack(ContextPtr context);
  void forget();
  enum class Resend { kOnStaleConnection, kNever };
  Result<ReplyPtr> run(std::initializer_list<std::string_view> args,
                       Resend resend = Resend::kOnStaleConnection);

  const CacheOptions options;
  int port = 0;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<redisContext*> idle;  // guarded by mutex
  size_t open = 0;                  // guarded by mutex: idle, borrowed and being opened
  bool closed = false;              // guarded by mutex
  bool outage = false;              // guarded by mutex: the last connect failed
  bool probing = false;             // guarded by mutex: a connect runs during an outage
  MonotonicTime retryAfter;         // guarded by mutex
  std::string lastError;            // guarded by mutex
};

Result<ContextPtr> Cache::Pool::connectOne() {
  ContextPtr context(
      redisConnectWithTimeout(options.host.c_str(), port, toTimeval(options.connectTimeout)));
  if (!context) return Error{"cannot allocate a redis context"};
  if (context->err != 0) return Error{context->errstr};
  if (redisSetTimeout(context.get(), toTimeval(options.commandTimeout)) != REDIS_OK ||
      redisEnableKeepAlive(context.get()) != REDIS_OK) {
    return Error{context->errstr};
  }
  if (!options.password.empty()) {
    auto auth = expectReply(context.get(), command(context.get(), {"AUTH", options.password}));
    if (!auth.ok()) return auth.error();
  }
  if (options.database != 0) {
    std::string number = std::to_string(options.database);
    auto select = expectReply(context.get(), command(context.get(), {"SELECT", number}));
    if (!select.ok()) return select.error();
  }
  return context;
}

Result<std::pair<ContextPtr, bool>> Cache::Pool::borrow() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (closed) return Error{"redis: client is closed"};
    if (!idle.empty()) {
      ContextPtr context(idle.back());
      idle.pop_back();
      if (!socketClosed(context.get())) return std::pair{std::move(context), true};
      --open;
      continue;
    }
    if (outage && (probing || systemMonotonicTime() < retryAfter)) return Error{lastError};
    if (open < std::max<size_t>(options.maxConnections, 1)) {
      ++open;
      bool probe = outage;
      probing = probing || probe;
      lock.unlock();
      auto context = connectOne();
      lock.lock();
      if (probe) probing = false;
      if (context.ok()) {
        outage = false;
        return std::pair{std::move(context).value(), false};
      }
      --open;
      outage = true;
      retryAfter = systemMonotonicTime() + kReconnectPause;
      lastError = context.error().message;
      lock.unlock();
      returned.notify_one();
      return context.error();
    }
    returned.wait(lock);
  }
}

void Cache::Pool::giveBack(ContextPtr context) {
  {
    std::lock_guard lock(mutex);
    if (!closed && context->err == 0) {
      idle.push_back(context.release());
    } else {
      --open;
    }
  }
  returned.notify_one();
}

Result<ReplyPtr> Cache::Pool::run(std::initializer_list<std::string_view> args, Resend resend) {
  for (int attempt = 0;; ++attempt) {
    auto borrowed = borrow();
    if (!borrowed.ok()) {
      metrics::countCacheFailure();
      return borrowed.error();
    }
    auto& [context, reused] = *borrowed;
    ReplyPtr reply = command(context.get(), args);
    bool failedConnection = !reply && context->err != 0;
    auto result = expectReply(context.get(), std::move(reply));
    giveBack(std::move(context));
    // A pooled connection can go stale unnoticed (server restart); a command that is safe
    // to send twice gets one more try on a new connection, which hides that from callers.
    if (result.ok() || !failedConnection || !reused || attempt > 0 || resend == Resend::kNever) {
      if (!result.ok()) metrics::countCacheFailure();
      return result;
    }
  }
}

Cache::Cache(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

Cache::~Cache() { close(); }

Result<std::unique_ptr<Cache>> Cache::connect(const CacheOptions& options) {
  // hiredis writes with write(2): a server closing the connection must not kill the
  // process with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });

  auto pool = std::make_unique<Pool>(options);
  auto [end, error] =
      std::from_chars(options.port.data(), options.port.data() + options.port.size(), pool->port);
  if (options.port.empty() || error != std::errc() ||
      end != options.port.data() + options.port.size() || pool->port <= 0 || pool->port > 65535) {
    return Error{fmt::format("invalid redis port \"{}\"", options.port)};
  }
  std::unique_ptr<Cache> cache(new Cache(std::move(pool)));
  auto probe = cache->pool_->run({"SET", "testSetKey", "value"});
  if (!probe.ok()) return probe.error();
  (void)cache->pool_->run({"DEL", "testSetKey"});
  return cache;
}

Status Cache::setRedisVal(std::string_view key, std::string_view value) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  std::string seconds = std::to_string(kDefaultLifetime.count());
  auto reply = pool_->run({"SET", fullKey, value, "EX", seconds});
  if (!reply.ok()) return reply.error();
  return {};
}

void Cache::setRedisValTtl(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  if (ttl.count() > 0) {
    std::string seconds = std::to_string(ttl.count());
    (void)pool_->run({"SET", fullKey, value, "EX", seconds});
  } else {
    (void)pool_->run({"SET", fullKey, value});
  }
}

struct Cache::PendingWrite::State {
  Pool* pool = nullptr;
  ContextPtr context;  // the connection the command went out on; empty when none was had
  bool reused = false;
  std::optional<Error> unsent;  // why no connection was had
  std::string key;              // prefixed
  std::string value;
  std::string seconds;  // empty: no expiry
};

namespace {

// finish() for the destructor and the assignment, which must not throw. Reading the answer
// can (no memory for the error text or the resend, a mutex that fails); the write is then
// given up, as a failed one is, and logged.
void finishDropped(Cache::PendingWrite& write) noexcept {
  try {
    (void)write.finish();
  } catch (const std::exception& failure) {
    logf("redis: a pending write was dropped: {}", failure.what());
  }
}

}  // namespace

Cache::PendingWrite::PendingWrite() = default;
Cache::PendingWrite::PendingWrite(PendingWrite&&) noexcept = default;
Cache::PendingWrite& Cache::PendingWrite::operator=(PendingWrite&& other) noexcept {
  if (this != &other) {
    finishDropped(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}
Cache::PendingWrite::~PendingWrite() { finishDropped(*this); }

Status Cache::PendingWrite::finish() {
  if (!state_) return {};
  std::unique_ptr<State> state = std::move(state_);
  if (state->unsent) {
    metrics::countCacheFailure();
    return *state->unsent;
  }
  void* answer = nullptr;
  ReplyPtr reply;
  if (redisGetReply(state->context.get(), &answer) == REDIS_OK) {
    reply.reset(static_cast<redisReply*>(answer));
  }
  bool failedConnection = !reply && state->context->err != 0;
  auto result = expectReply(state->context.get(), std::move(reply));
  state->pool->giveBack(std::move(state->context));
  if (result.ok()) return {};
  // The same write again is harmless: one more try when a pooled connection was stale.
  if (failedConnection && state->reused) {
    auto again = state->seconds.empty()
                     ? state->pool->run({"SET", state->key, state->value})
                     : state->pool->run({"SET", state->key, state->value, "EX", state->seconds});
    if (!again.ok()) return again.error();
    return {};
  }
  metrics::countCacheFailure();
  return result.error();
}

Cache::PendingWrite Cache::sendRedisValTtl(std::string_view key, std::string_view value,
                                           std::chrono::seconds ttl) {
  auto state = std::make_unique<PendingWrite::State>();
  state->pool = pool_.get();
  state->key = pool_->options.prefix + std::string(key);
  state->value = std::string(value);
  if (ttl.count() > 0) state->seconds = std::to_string(ttl.count());
  auto borrowed = pool_->borrow();
  if (!borrowed.ok()) {
    state->unsent = borrowed.error();
  } else {
    auto& [context, reused] = *borrowed;
    std::vector<const char*> argv{"SET", state->key.c_str(), state->value.data()};
    std::vector<size_t> lengths{3, state->key.size(), state->value.size()};
    if (!state->seconds.empty()) {
      argv.insert(argv.end(), {"EX", state->seconds.c_str()});
      lengths.insert(lengths.end(), {2, state->seconds.size()});
    }
    // A write that fails leaves its error on the context, where finish() reads it.
    if (redisAppendCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) == REDIS_OK) {
      int done = 0;
      while (done == 0 && redisBufferWrite(context.get(), &done) == REDIS_OK) {
      }
    }
    state->context = std::move(context);
    state->reused = reused;
  }
  PendingWrite pending;
  pending.state_ = std::move(state);
  return pending;
}

std::string Cache::getRedisVal(std::string_view key) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  auto reply = pool_->run({"GET", fullKey});
  if (!reply.ok()) {
    logf("Failed to fetch redis key ({}) Error: {}", loggedKey(key), reply.error().message);
    return "";
  }
  if ((*reply)->type != REDIS_REPLY_STRING) return "";
  return std::string((*reply)->str, (*reply)->len);
}

bool Cache::getRedisKeyExists(std::string_view key) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  auto reply = pool_->run({"EXISTS", fullKey});
  if (!reply.ok()) {
    logf("Failed to fetch redis key ({}) Error: {}", loggedKey(key), reply.error().message);
    return false;
  }
  return (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer == 1;
}

Cache::Claim Cache::claimRedisKey(std::string_view key, std::string_view value,
                                  std::chrono::seconds ttl) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  std::string seconds = std::to_string(std::max<std::int64_t>(ttl.count(), 1));
  auto reply = pool_->run({"SET", fullKey, value, "NX", "EX", seconds}, Pool::Resend::kNever);
  if (!reply.ok()) {
    logf("Failed to fetch redis key ({}) Error: {}", loggedKey(key), reply.error().message);
    return Claim::kFailed;
  }
  // NX that finds the key answers nil; anything but the status OK means no claim was made.
  if ((*reply)->type == REDIS_REPLY_NIL) return Claim::kHeld;
  if ((*reply)->type == REDIS_REPLY_STATUS) return Claim::kTaken;
  return Claim::kFailed;
}

Result<std::int64_t> Cache::evalInteger(std::string_view script, std::string_view key,
                                        std::string_view first, std::string_view second) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  auto reply = pool_->run({"EVAL", script, "1", fullKey, first, second}, Pool::Resend::kNever);
  if (!reply.ok()) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER) return Error{"script gave no integer"};
  return static_cast<std::int64_t>((*reply)->integer);
}

void Cache::deleteRedisKey(std::string_view key) {
  std::string fullKey = pool_->options.prefix + std::string(key);
  (void)pool_->run({"DEL", fullKey});
}

Status Cache::ping() {
  auto reply = pool_->run({"PING"});
  if (!reply.ok()) return reply.error();
  return {};
}

void Cache::close() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= idle.size();
  }
  pool_->returned.notify_all();
  for (redisContext* context : idle) redisFree(context);
}

}  // namespace tunelark::store
