// hiredis 0.14's asynchronous API is driven through its five event hooks, mapped onto the
// loop's descriptor watch. The library calls every pending callback with no reply when a
// context is freed, whether it freed it after an error or we did (time-out, loop end), so
// each read's `done` runs exactly once on every path.
#include "store/async_cache.h"

#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/metrics.h"
#include "store/cache_log.h"

namespace tunelark::store {
namespace {

// As the blocking pool: during an outage reads fail at once instead of each paying a connect.
constexpr auto kReconnectPause = std::chrono::seconds(1);

void logFailure(std::string_view key, std::string_view error) {
  metrics::countCacheFailure();
  logf("Failed to fetch redis key ({}) Error: {}", loggedKey(key), error);
}

// An exception must not unwind through hiredis's C frames.
void deliver(const std::function<void(std::string)>& done, std::string value) {
  try {
    done(std::move(value));
  } catch (...) {
    logf("Cache read callback failed");
  }
}

}  // namespace

class AsyncCache::Connection {
 public:
  Connection(const CacheOptions& options, int port, EventLoop& loop)
      : options_(options),
        port_(port),
        loop_(loop),
        timer_(loop.timer([this] { checkDeadline(); })) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (context_ != nullptr) close("redis: client is closed");
  }

  void get(std::string key, std::function<void(std::string)> done) {
    if (!connect()) {
      logFailure(key, lastError_);
      deliver(done, "");
      return;
    }
    std::string fullKey = options_.prefix + key;
    // A read of a key whose GET still waits in the output buffer rides on that GET: it goes
    // out after this read was asked for, so its answer is as fresh as a GET of its own.
    if (auto unsent = unsent_.find(fullKey); unsent != unsent_.end()) {
      unsent->second->waiters.push_back(std::move(done));
      return;
    }
    auto pending = std::make_unique<Pending>(Pending{this, std::move(key), {}, {}});
    pending->waiters.push_back(std::move(done));
    if (!send({"GET", fullKey}, pending.get())) {
      logFailure(pending->key, context_ != nullptr && context_->errstr != nullptr
                                   ? context_->errstr
                                   : "redis: connection is closing");
      deliver(pending->waiters.front(), "");
      return;
    }
    pending->fullKey = fullKey;
    unsent_.emplace(std::move(fullKey), pending.get());
    (void)pending.release();
  }

 private:
  struct Pending {
    Connection* connection;
    std::string key;  // as the caller gave it; empty for set-up commands
    // The reads the one GET answers, in the order they were asked; none for set-up commands.
    std::vector<std::function<void(std::string)>> waiters;
    std::string fullKey;  // while listed in unsent_
  };

  // True when a context exists or was just started; false during the pause after a failure.
  bool connect() {
    if (context_ != nullptr) return true;
    if (systemMonotonicTime() < retryAfter_) return false;
    redisAsyncContext* context = redisAsyncConnect(options_.host.c_str(), port_);
    if (context == nullptr) return fail("cannot allocate a redis context");
    if (context->err != 0) {
      std::string error = context->errstr;
      redisAsyncFree(context);
      return fail(error);
    }
    (void)redisEnableKeepAlive(&context->c);
    context->ev.data = this;
    context->ev.addRead = [](void* self) {
      static_cast<Connection*>(self)->watch_->startReading();
    };
    context->ev.delRead = [](void* self) { static_cast<Connection*>(self)->watch_->stopReading(); };
    context->ev.addWrite = [](void* self) { static_cast<Connection*>(self)->startWriting(); };
    context->ev.delWrite = [](void* self) { static_cast<Connection*>(self)->stopWriting(); };
    context->ev.cleanup = [](void* self) { static_cast<Connection*>(self)->forget(); };
    watch_ = loop_.watch(
        context->c.fd,
        [this] {
          if (context_ != nullptr) redisAsyncHandleRead(context_);
        },
        [this] { write(); });
    context_ = context;
    answered_ = false;
    lostReads_ = false;
    // Set-up goes out first on the same connection; a refusal shows in the reads' replies.
    if (!options_.password.empty()) (void)send({"AUTH", options_.password}, nullptr);
    if (options_.database != 0) (void)send({"SELECT", std::to_string(options_.database)}, nullptr);
    return true;
  }

  // The library asks to write each time a command is queued. On a connected socket the
  // commands are written once the loop's current callbacks have run, so the GETs they queued
  // go out together in one send, and write readiness is waited for only when the socket does
  // not take them all: arming it for every batch cost two epoll_ctl calls. Until connect has
  // finished, readiness is what tells that it has.
  void startWriting() {
    wantWrite_ = true;
    if (writingNow_ || context_ == nullptr || (context_->c.flags & REDIS_CONNECTED) == 0) {
      if (watch_) watch_->startWriting();
      return;
    }
    if (writePosted_) return;
    writePosted_ = true;
    loop_.post([this, alive = std::weak_ptr<Connection*>(self_)] {
      if (alive.expired()) return;
      writePosted_ = false;
      // The context may have been replaced since, by one still connecting.
      if (context_ == nullptr || !wantWrite_ || (context_->c.flags & REDIS_CONNECTED) == 0) {
        return;
      }
      writingNow_ = true;
      write();
      writingNow_ = false;
    });
  }

  void stopWriting() {
    wantWrite_ = false;
    if (watch_) watch_->stopWriting();
  }

  void write() {
    // Whatever the library writes now has gone out: later reads need a GET of their own.
    unsent_.clear();
    if (context_ != nullptr) redisAsyncHandleWrite(context_);
  }

  bool fail(std::string error) {
    lastError_ = std::move(error);
    retryAfter_ = systemMonotonicTime() + kReconnectPause;
    return false;
  }

  // Queues one command in the binary-safe argument form. `pending` null: a set-up command.
  bool send(std::initializer_list<std::string_view> args, Pending* pending) {
    std::unique_ptr<Pending> setup;
    if (pending == nullptr) {
      setup = std::make_unique<Pending>(Pending{this, "", {}, {}});
      pending = setup.get();
      // No read queued before another command answers one queued after it.
      unsent_.clear();
    }
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (std::string_view arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAsyncCommandArgv(context_, &Connection::onReply, pending,
                              static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
      return false;
    }
    (void)setup.release();
    sent_.push_back(systemMonotonicTime());
    if (sent_.size() == 1) timer_->start(options_.commandTimeout);
    return true;
  }

  static void onReply(redisAsyncContext* context, void* replyData, void* privateData) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(privateData));
    Connection& self = *pending->connection;
    if (!self.sent_.empty()) self.sent_.pop_front();
    if (!pending->fullKey.empty()) {
      auto unsent = self.unsent_.find(pending->fullKey);
      if (unsent != self.unsent_.end() && unsent->second == pending.get()) {
        self.unsent_.erase(unsent);
      }
    }
    auto* reply = static_cast<redisReply*>(replyData);
    if (reply == nullptr) {
      self.lostReads_ = true;
    } else {
      self.answered_ = true;
    }
    if (pending->waiters.empty()) return;
    // Every waiter gets what a read of its own would have given, log line included.
    if (reply == nullptr) {
      std::string error = !self.closeReason_.empty()                        ? self.closeReason_
                          : context->err != 0 && context->errstr != nullptr ? context->errstr
                                                                            : "no reply from redis";
      for (const auto& done : pending->waiters) {
        logFailure(pending->key, error);
        deliver(done, "");
      }
    } else if (reply->type == REDIS_REPLY_ERROR) {
      for (const auto& done : pending->waiters) {
        logFailure(pending->key, std::string_view(reply->str, reply->len));
        deliver(done, "");
      }
    } else if (reply->type == REDIS_REPLY_STRING) {
      std::string_view value(reply->str, reply->len);
      for (const auto& done : pending->waiters) deliver(done, std::string(value));
    } else {
      for (const auto& done : pending->waiters) deliver(done, "");
    }
  }

  // The library's clean-up hook: the context is being freed and its descriptor closed.
  void forget() {
    if (context_ != nullptr && context_->err != 0 && context_->errstr != nullptr) {
      lastError_ = context_->errstr;
    } else if (!closeReason_.empty()) {
      lastError_ = closeReason_;
    }
    // A connection that worked and was closed while idle (a server's idle time-out, a
    // restart) is replaced on the next read at once; one that failed pauses the reads.
    if (!answered_ || lostReads_) retryAfter_ = systemMonotonicTime() + kReconnectPause;
    context_ = nullptr;
    watch_.reset();
    wantWrite_ = false;
    sent_.clear();
    unsent_.clear();
    timer_->cancel();
  }

  // Frees the context from outside its callbacks: every pending read fails with `reason`.
  void close(std::string reason) {
    closeReason_ = std::move(reason);
    redisAsyncFree(context_);
    context_ = nullptr;
    closeReason_.clear();
  }

  // A server that stopped answering (paused, or a peer that is not Redis) holds every read
  // sent to it: the oldest read's deadline closes the connection.
  void checkDeadline() {
    if (context_ == nullptr || sent_.empty()) return;
    auto due = sent_.front() + options_.commandTimeout;
    auto now = systemMonotonicTime();
    if (now < due) {
      timer_->start(due - now);
      return;
    }
    close(fmt::format("redis: no answer within {} ms", options_.commandTimeout.count()));
  }

  const CacheOptions& options_;
  const int port_;
  EventLoop& loop_;
  std::unique_ptr<LoopTimer> timer_;
  std::unique_ptr<DescriptorWatch> watch_;
  redisAsyncContext* context_ = nullptr;
  bool answered_ = false;           // the context gave a reply
  bool lostReads_ = false;          // the context failed reads it carried
  std::deque<MonotonicTime> sent_;  // when each command awaiting its reply went out
  // The GETs queued and not yet handed to the socket, by prefixed key (binary, exact bytes).
  std::unordered_map<std::string, Pending*> unsent_;
  MonotonicTime retryAfter_;
  std::string lastError_;
  std::string closeReason_;   // while close() frees the context
  bool wantWrite_ = false;    // the library has commands to write
  bool writePosted_ = false;  // a write is posted to the loop
  bool writingNow_ = false;   // inside that write: what is left waits for readiness
  // Held weakly by the posted write, which finds it gone once the connection is.
  std::shared_ptr<Connection*> self_ = std::make_shared<Connection*>(this);
};

AsyncCache::AsyncCache(CacheOptions options, unsigned loops) : options_(std::move(options)) {
  auto [end, error] =
      std::from_chars(options_.port.data(), options_.port.data() + options_.port.size(), port_);
  if (error != std::errc() || end != options_.port.data() + options_.port.size()) port_ = 0;
  connections_.resize(loops);
}

AsyncCache::~AsyncCache() = default;

void AsyncCache::getRedisVal(EventLoop& loop, std::string_view key,
                             std::function<void(std::string)> done) {
  unsigned index = loop.index();
  if (index >= connections_.size() || port_ <= 0 || port_ > 65535) {
    logFailure(key, "redis: no connection for this loop");
    deliver(done, "");
    return;
  }
  auto& connection = connections_[index];
  if (!connection) {
    connection = std::make_unique<Connection>(options_, port_, loop);
    loop.atEnd([this, index] { connections_[index].reset(); });
  }
  connection->get(std::string(key), std::move(done));
}

}  // namespace tunelark::store
