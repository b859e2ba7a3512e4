#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/admission_bound.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/memory_budget.h"
#include "http/client_address.h"
#include "http/content_sniffing.h"
#include "http/handler_pool.h"
#include "http/io_loop.h"
#include "http/request_reader.h"
#include "http/request_target.h"
#include "http/response_writer.h"
#include "http/responses.h"
#include "http/router.h"
#include "http/spooled_body.h"

namespace tunelark::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// What a connection reads at once while it waits for the next request.
constexpr std::size_t kFirstReadSize = 4096;
// The most that one read adds to a body (Beast reads at most this much at a time).
constexpr std::uint64_t kBodyReadSize = 64 << 10;
// What one read of a head that did not come whole with the first bytes takes.
constexpr std::size_t kHeadReadSize = 16 << 10;
// A connection's buffer that grew past this for one request (a long head) gives the memory
// back before the connection waits for the next.
constexpr std::size_t kKeptBufferSize = 64 << 10;
// What a client refused for the memory that bodies hold is told to wait: bodies in flight end
// within an idle timeout, most of them within moments.
constexpr std::string_view kBusyRetryAfter = "10";

struct Connection {
  Connection(tcp::socket socket, IoLoop& ioLoop)
      : stream(std::move(socket)),
        idleTimer(stream.get_executor()),
        loop(ioLoop),
        loopIndex(ioLoop.index()) {}
  beast::tcp_stream stream;
  // Ends the wait for a request's first byte at `idleDeadline`. Armed once and pushed on
  // lazily: a wait of its own per request cost a timer set and cancelled every time.
  asio::steady_timer idleTimer;
  MonotonicTime idleDeadline;
  bool awaitingRequest = false;
  IoLoop& loop;  // the loop of the context the connection lives on
  // The loop's index, kept for the end of a coroutine destroyed with its context, after
  // the loop itself.
  const unsigned loopIndex;
  std::atomic<bool> busy{false};
  std::string remoteAddress;
};

// The requests in flight on one I/O thread, on a cache line of its own: every request
// changes its thread's count twice, and one count shared by all threads moved its line
// between the cores on each change.
struct alignas(64) InFlightCount {
  std::atomic<int> value{0};
};

// What the connections share with the server: the set of open ones and the count of
// requests in flight. Owned jointly, since a connection coroutine that never finished is
// destroyed with its I/O context, after the server's other members. The counts are atomics
// that every request touches without the lock, which every I/O thread would otherwise take
// twice per request; only a stop that waits for them to drain is woken.
struct Registry {
  explicit Registry(unsigned loops) : inFlight(loops) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mutex
  std::vector<InFlightCount> inFlight;                // by loop index
  std::atomic<bool> draining{false};  // a stop waits on `changed` for inFlight to reach 0

  bool idle() const {
    return std::all_of(inFlight.begin(), inFlight.end(),
                       [](const InFlightCount& count) { return count.value == 0; });
  }
};

// Ends a connection however its coroutine ends: by returning, by an exception, or by being
// destroyed unfinished.
class ConnectionScope {
 public:
  ConnectionScope(std::shared_ptr<Registry> registry, std::shared_ptr<Connection> connection)
      : registry_(std::move(registry)), connection_(std::move(connection)) {}
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  ~ConnectionScope() {
    beast::error_code ignored;
    // Asio reports a failed cancel by throwing; closing the socket below ends the connection
    // all the same.
    try {
      connection_->idleTimer.cancel();
    } catch (const boost::system::system_error& failure) {
      logf("Connection {}: idle timer not cancelled: {}", connection_->remoteAddress,
           failure.what());
    }
    connection_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection_->stream.socket().close(ignored);
    std::lock_guard lock(registry_->mutex);
    registry_->connections.erase(connection_);
    registry_->changed.notify_all();
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Connection> connection_;
};

// Counts one request in flight from its first byte to the end of its answer.
class RequestScope {
 public:
  RequestScope(Registry& registry, Connection& connection)
      : registry_(registry), connection_(connection) {
    connection_.busy = true;
    ++count().value;
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() {
    connection_.busy = false;
    --count().value;
    if (registry_.draining) {
      // Taking the lock orders this wake-up after the stop's check of the count.
      std::lock_guard lock(registry_.mutex);
      registry_.changed.notify_all();
    }
  }

 private:
  InFlightCount& count() { return registry_.inFlight[connection_.loopIndex]; }

  Registry& registry_;
  Connection& connection_;
};

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Parses a request head that arrived whole with the bytes already read, as the library's
// read would, which hands its result over through a post: behind the loop's next poll of
// its descriptors, a system call per request. False when the head needs more bytes.
bool parseBufferedHead(RequestReader& reader, beast::flat_buffer& buffer,
                       beast::error_code& error) {
  if (buffer.size() == 0) return false;
  beast::error_code parsed;
  buffer.consume(reader.put(buffer.data(), parsed));
  if (parsed == bhttp::error::need_more) return false;
  if (!parsed && !reader.is_header_done()) return false;
  error = parsed;
  return true;
}

bool statusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string_view ownAnswerText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Too many uploads at once; try again in a minute";
    case 507:
      return "Insufficient Storage: the server has no room for the upload";
    default:
      return "Bad Request";
  }
}

// The server's own answer to a request it refuses, with the CORS headers the router's
// answers carry, so that a browser shows the status rather than a CORS failure.
Response ownAnswer(int status, const Request& request, std::string_view text = {}) {
  Response response = plainTextError(status, text.empty() ? ownAnswerText(status) : text);
  addCorsHeaders(request, response);
  return response;
}

// Why a request is answered before its body is read, or while it is: the status, and the
// answer to send when it is not the server's plain one for that status.
struct Refusal {
  int status = 0;
  std::optional<Response> answer;
};

Refusal refuseWith(int status, const Request& request, std::string_view text,
                   std::string_view retryAfter) {
  Response response = ownAnswer(status, request, text);
  response.headers.set("Retry-After", std::string(retryAfter));
  return {status, std::move(response)};
}

// What a request holds until it ends: the memory of a head that did not come with the first
// bytes, and a place of the uploads or the memory of a body that did not come with its head.
struct BodyHold {
  std::optional<MemoryBudget::Reservation> head;
  std::optional<AdmissionBound::Ticket> uploadByAccount;
  std::optional<AdmissionBound::Ticket> uploadByClient;
  std::optional<MemoryBudget::Reservation> memory;
  bool spools() const { return uploadByAccount.has_value(); }
};

// Resumes a request that waited on its loop: through a post, never from inside the callback
// of whatever it waited on (a cache client's reply handling), and at most once. A wait that
// drops every copy of its resume unrun is resumed with `dropped` (a 500) rather than left
// hanging; and the coroutine is never destroyed from inside the wait's own start.
template <class Continuation, class Value>
class ResumeOnce {
 public:
  ResumeOnce(Continuation continuation, Value dropped)
      : continuation_(std::move(continuation)), dropped_(std::move(dropped)) {}
  ResumeOnce(const ResumeOnce&) = delete;
  ResumeOnce& operator=(const ResumeOnce&) = delete;
  ~ResumeOnce() {
    if (!continuation_) return;
    // A resume that cannot be posted (no memory) drops the continuation unrun: the request's
    // coroutine is destroyed, which ends its connection.
    try {
      fire(std::move(dropped_));
    } catch (...) {
      logf("HTTP: a waiting request could not be resumed: {}", describe(std::current_exception()));
    }
  }

  void fire(Value value) {
    if (!continuation_) return;
    auto executor = asio::get_associated_executor(*continuation_);
    asio::post(executor,
               [continuation = std::move(*continuation_), value = std::move(value)]() mutable {
                 std::move(continuation)(std::move(value));
               });
    continuation_.reset();
  }

 private:
  std::optional<Continuation> continuation_;
  Value dropped_;
};

// Runs one I/O context until it is stopped. Whatever escapes a completion handler is logged
// and the context runs on: the operation that threw is gone, and the connection it belonged
// to is ended by the destruction of its coroutine.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      logf("HTTP I/O thread: {}", describe(std::current_exception()));
    }
  }
}

// Accept errors after which the listener still works: out of descriptors or memory for the
// moment, or a connection that failed before it was taken (accept(2) reports those).
bool isPassingAcceptError(const beast::error_code& error) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return error.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

void finishResponse(Response& response) {
  if (!response.body.empty() && !response.headers.has("Content-Type") &&
      statusAllowsBody(response.status)) {
    response.headers.set("Content-Type", detectContentType(response.body));
  }
}

struct Server::Impl {
  Impl(ServerOptions serverOptions, Application app)
      : options(std::move(serverOptions)),
        application(std::move(app)),
        bodies(options.bodyMemory.total, options.bodyMemory.perClient),
        uploadsByAccount(options.spool.atOnce, 1),
        uploadsByClient(options.spool.atOnce, options.spool.perClient),
        handlers(options.handlerThreads),
        acceptor(io),
        signals(io, SIGINT, SIGTERM) {
    // One single-threaded context per I/O thread: a connection lives on one thread for its
    // whole life, so its completions never cross threads and no strand is needed. One
    // context shared by many threads spent most of its time waking threads.
    unsigned count = std::max(1u, options.ioThreads);
    registry = std::make_shared<Registry>(count);
    for (unsigned i = 0; i < count; ++i) {
      connectionContexts.push_back(std::make_unique<asio::io_context>(1));
      loops.push_back(std::make_unique<IoLoop>(*connectionContexts.back(), i));
    }
  }

  ~Impl() {
    // A connection whose coroutine never started is held only by the registry, which may
    // outlive the I/O contexts; its socket must go while its context still exists.
    std::lock_guard lock(registry->mutex);
    registry->connections.clear();
  }

  ServerOptions options;
  Application application;
  std::shared_ptr<Registry> registry;
  // What bodies hold: declared before the I/O contexts, so that a connection destroyed
  // unfinished with its context still gives back its places and memory.
  MemoryBudget bodies;
  AdmissionBound uploadsByAccount;  // the places of spooled bodies, one per account
  AdmissionBound uploadsByClient;   // the same places, a share per client address
  // Declared before the acceptor so that they are destroyed after it: the acceptor's
  // pending operation holds a socket made for one of these contexts.
  std::vector<std::unique_ptr<asio::io_context>> connectionContexts;
  std::vector<std::unique_ptr<IoLoop>> loops;  // one per connection context, destroyed first
  asio::io_context io{1};                      // acceptor and signals
  size_t nextContext = 0;
  HandlerPool handlers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  bool stopRequested = false;                  // guarded by mutex
  std::optional<std::string> listenerFailure;  // guarded by mutex

  void requestStop(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    stopRequested = true;
    if (failure && !listenerFailure) listenerFailure = std::move(failure);
    changed.notify_all();
  }

  // Nothing a handler throws leaves the request: it is logged and answered 500.
  template <class Step>
  Response guarded(const Request& request, Step step) {
    Response response;
    try {
      response = step();
    } catch (...) {
      logf("Handler failed on {} {}: {}", request.method, request.path,
           describe(std::current_exception()));
      response = plainTextError(500, "Internal Server Error");
    }
    finishResponse(response);
    return response;
  }

  // Waits on the loop for what `start` gives, without blocking the loop; a start that throws,
  // or drops its callback unrun, gives `failed`. REQUIRES: the arguments live until the wait
  // ends, and are named values: GCC 12 mishandles a temporary with a destructor in the
  // expression that awaits (it was seen destroyed twice).
  template <class Value>
  asio::awaitable<Value> waitOnLoop(
      const Request& request, IoLoop& loop,
      const std::function<void(EventLoop&, std::function<void(Value)>)>& start,
      const Value& failed) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        [&request, &loop, &start, &failed](auto resume) {
          using Once = ResumeOnce<decltype(resume), Value>;
          auto once = std::make_shared<Once>(std::move(resume), failed);
          std::function<void(Value)> resumeOnce = [once](Value value) {
            once->fire(std::move(value));
          };
          try {
            start(loop, resumeOnce);
          } catch (...) {
            logf("Handler failed on {} {}: {}", request.method, request.path,
                 describe(std::current_exception()));
            resumeOnce(failed);
          }
        },
        asio::use_awaitable);
  }

  // Runs `task` on the handler pool and resumes on the loop with its result. REQUIRES: `task`
  // lives until then, and is a named value as for waitOnLoop.
  template <class Value>
  asio::awaitable<Value> onPool(const std::function<Value()>& task) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        [this, &task](auto resume) {
          // The pool's tasks are copyable; the coroutine's completion handler is not.
          auto shared = std::make_shared<decltype(resume)>(std::move(resume));
          handlers.submit([&task, shared] {
            Value done = task();
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor,
                       [shared, done = std::move(done)]() mutable { (*shared)(std::move(done)); });
          });
        },
        asio::use_awaitable);
  }

  asio::awaitable<Response> answer(Request& request, IoLoop& loop) {
    Work deferred;
    Deferred waiting;
    Response response = guarded(request, [&] {
      Dispatch dispatched = application(request);
      if (auto* pending = std::get_if<Work>(&dispatched)) {
        deferred = std::move(*pending);
        return Response{};
      }
      if (auto* wait = std::get_if<Deferred>(&dispatched)) {
        waiting = std::move(*wait);
        return Response{};
      }
      return std::get<Response>(std::move(dispatched));
    });
    if (waiting.start) {
      const Outcome failed = plainTextError(500, "Internal Server Error");
      Outcome outcome = co_await waitOnLoop<Outcome>(request, loop, waiting.start, failed);
      if (auto* later = std::get_if<Work>(&outcome)) {
        deferred = std::move(*later);
      } else {
        response = std::get<Response>(std::move(outcome));
        finishResponse(response);
      }
    }
    if (deferred) {
      const std::function<Response()> run = [this, &request, &deferred] {
        return guarded(request, deferred);
      };
      response = co_await onPool<Response>(run);
    }
    co_return response;
  }

  // What the head check decides, waited for without blocking the loop: at once, after a wait
  // on the loop, or on the handler pool. A check that fails is answered 500.
  asio::awaitable<HeadAnswer> judgeHead(Request& request, IoLoop& loop) {
    HeadAnswer failed = plainTextError(500, "Internal Server Error");
    HeadVerdict verdict;
    try {
      verdict = options.checkHead(request);
    } catch (...) {
      logf("Handler failed on {} {}: {}", request.method, request.target.substr(0, 200),
           describe(std::current_exception()));
      co_return failed;
    }
    HeadOutcome outcome;
    if (auto* wait = std::get_if<HeadWait>(&verdict)) {
      const HeadOutcome waitFailed = failed;
      outcome = co_await waitOnLoop<HeadOutcome>(request, loop, wait->start, waitFailed);
    } else if (auto* later = std::get_if<HeadWork>(&verdict)) {
      outcome = std::move(*later);
    } else {
      outcome = std::get<HeadAnswer>(std::move(verdict));
    }
    HeadAnswer answer;
    if (auto* decide = std::get_if<HeadWork>(&outcome)) {
      const std::function<HeadAnswer()> run = [&request, &failed, decide] {
        try {
          return (*decide)();
        } catch (...) {
          logf("Handler failed on {} {}: {}", request.method, request.target.substr(0, 200),
               describe(std::current_exception()));
          return failed;
        }
      };
      answer = co_await onPool<HeadAnswer>(run);
    } else {
      answer = std::get<HeadAnswer>(std::move(outcome));
    }
    if (answer) {
      finishResponse(*answer);
      addCorsHeaders(request, *answer);
    }
    co_return answer;
  }

  size_t largestBodyLimit() const {
    std::uint64_t largest = options.bodyLimit;
    if (options.takesLargeBody) largest = std::max<std::uint64_t>(largest, options.largeBodyLimit);
    if (options.spool.takes) largest = std::max(largest, options.spool.limit);
    return static_cast<size_t>(largest);
  }

  std::string clientKey(const Request& request) const {
    return options.clientOf ? options.clientOf(request) : splitHost(request.remoteAddress);
  }

  // Takes a place of the uploads for `account` and gives the reader its file; the refusal
  // when its account has one already, its address its share, or no place is free, or when
  // the file cannot be made.
  Refusal startSpooling(RequestReader& reader, const std::string& account, BodyHold& hold) {
    const Request& request = reader.request();
    hold.uploadByAccount = uploadsByAccount.tryAdmit({account});
    if (!hold.uploadByAccount) {
      if (!account.empty() && uploadsByAccount.insideFor(account) > 0) {
        return refuseWith(429, request,
                          "One upload at a time per account; try again once yours is in", "60");
      }
      return refuseWith(503, request, ownAnswerText(503), "60");
    }
    const std::string client = clientKey(request);
    hold.uploadByClient = uploadsByClient.tryAdmit({client});
    if (!hold.uploadByClient) {
      hold.uploadByAccount.reset();
      if (uploadsByClient.insideFor(client) >= uploadsByClient.perKey()) {
        return refuseWith(429, request,
                          "Too many uploads from your address at once; try again in a minute",
                          "60");
      }
      return refuseWith(503, request, ownAnswerText(503), "60");
    }
    auto body = SpooledBody::create(options.spool.folder);
    if (!body) {
      logf("Upload to {} refused: {}", request.target.substr(0, 200), body.error().message);
      return {body.error().kind == ErrorKind::kInsufficientStorage ? 507 : 500, std::nullopt};
    }
    reader.spoolTo(std::shared_ptr<SpooledBody>(std::move(*body)));
    return {};
  }

  // The refusal of a body for which the memory of bodies being received has no room.
  Refusal refuseForMemory(MemoryBudget::Shortfall shortfall, const Request& request) {
    const int status = shortfall == MemoryBudget::Shortfall::kKey ? 429 : 503;
    std::optional<Response> answer;
    if (options.busyAnswer) answer = options.busyAnswer(status, request);
    if (!answer) {
      return refuseWith(status, request,
                        status == 429
                            ? "Too many request bodies from your address at once; try again soon"
                            : "The server is receiving too much at once; try again soon",
                        kBusyRetryAfter);
    }
    finishResponse(*answer);
    addCorsHeaders(request, *answer);
    answer->headers.set("Retry-After", std::string(kBusyRetryAfter));
    return {status, std::move(answer)};
  }

  // Reads the rest of a head that did not come whole with the first bytes. What has come of
  // it counts against the memory of bodies, under the client that the peer's address alone
  // names, since what a proxy forwards is not known before the head is.
  asio::awaitable<beast::error_code> readHead(Connection& connection, beast::flat_buffer& buffer,
                                              RequestReader& reader, BodyHold& hold,
                                              Refusal& refusal) {
    Request peer;
    peer.remoteAddress = connection.remoteAddress;
    hold.head = bodies.open(clientKey(peer));
    beast::error_code error;
    do {
      // What the buffer will take for the read: a buffer that has no room grows to twice what
      // it holds.
      std::uint64_t taken = buffer.capacity() - buffer.size() >= kHeadReadSize
                                ? buffer.capacity()
                                : std::max(2 * buffer.size(), buffer.size() + kHeadReadSize);
      auto shortfall = hold.head->growTo(taken);
      if (shortfall != MemoryBudget::Shortfall::kNone) {
        refusal = refuseForMemory(shortfall, reader.request());
        co_return bhttp::error::bad_value;
      }
      auto [readError, bytes] = co_await connection.stream.async_read_some(
          buffer.prepare(kHeadReadSize), asio::as_tuple(asio::use_awaitable));
      if (readError) co_return readError;
      buffer.commit(bytes);
    } while (!parseBufferedHead(reader, buffer, error));
    co_return error;
  }

  // Decides from the head how the body is read, if at all: its limit (413 past it), and a
  // place of the uploads for a spooled one. An error when the body is not to be read, with
  // `refusal` set unless the error itself says what to answer; `waits` when the body is to be
  // read into memory and has not come whole with its head.
  beast::error_code admitBody(const beast::flat_buffer& buffer, RequestReader& reader,
                              BodyHold& hold, Refusal& refusal, bool& waits) {
    Request& request = reader.request();
    std::optional<std::string> uploader;
    if (options.spool.takes) uploader = options.spool.takes(request);
    std::uint64_t limit = options.bodyLimit;
    if (uploader) {
      limit = options.spool.limit;
    } else if (options.takesLargeBody && options.takesLargeBody(request)) {
      limit = std::max(options.bodyLimit, options.largeBodyLimit);
    }
    auto length = reader.content_length();
    if (length && *length > limit) return bhttp::error::body_limit;
    reader.body_limit(limit);
    if (reader.is_done()) return {};
    if (uploader) {
      refusal = startSpooling(reader, *uploader, hold);
      return refusal.status == 0 ? beast::error_code{} : bhttp::error::bad_value;
    }
    // A body that came whole with its head is in memory already, and takes no wait.
    waits = !(length && buffer.size() >= *length);
    return {};
  }

  // Before a body that has not come with its head is read into memory: the head check, then
  // the memory the body will hold.
  asio::awaitable<beast::error_code> admitWaitingBody(Connection& connection,
                                                      const beast::flat_buffer& buffer,
                                                      RequestReader& reader, BodyHold& hold,
                                                      Refusal& refusal) {
    Request& request = reader.request();
    if (options.checkHead) {
      if (HeadAnswer answer = co_await judgeHead(request, connection.loop)) {
        refusal = {answer->status, std::move(answer)};
        co_return bhttp::error::bad_value;
      }
    }
    auto length = reader.content_length();
    hold.memory = bodies.open(clientKey(request));
    auto shortfall = hold.memory->growTo(length ? *length : buffer.size() + kBodyReadSize);
    if (shortfall != MemoryBudget::Shortfall::kNone) {
      refusal = refuseForMemory(shortfall, request);
      co_return bhttp::error::bad_value;
    }
    co_return beast::error_code{};
  }

  // Reads a body into memory. One of a told length holds its memory already; a chunked one
  // grows its hold before each read by what it has taken (a text grows by doubling) and what
  // the read may add, and is refused once it has no more room.
  asio::awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              RequestReader& reader, BodyHold& hold,
                                              Refusal& refusal) {
    if (!hold.memory || reader.content_length()) {
      auto [error, bytes] =
          co_await bhttp::async_read(stream, buffer, reader, asio::as_tuple(asio::use_awaitable));
      co_return error;
    }
    const std::string& body = reader.request().body;
    while (!reader.is_done()) {
      std::uint64_t taken = std::max<std::uint64_t>(body.capacity(), body.size() + kBodyReadSize);
      auto shortfall = hold.memory->growTo(taken + buffer.size());
      if (shortfall != MemoryBudget::Shortfall::kNone) {
        refusal = refuseForMemory(shortfall, reader.request());
        co_return bhttp::error::bad_value;
      }
      auto [error, bytes] = co_await bhttp::async_read_some(stream, buffer, reader,
                                                            asio::as_tuple(asio::use_awaitable));
      if (error) co_return error;
    }
    co_return beast::error_code{};
  }

  // Ends a connection whose request was refused with part of it unread. The answer is out;
  // the server's side is shut, so that the client reads the answer and then the end. Closing
  // at once with bytes unread would reset the connection, and a client still sending its
  // body would lose the answer with it: what still comes is read and dropped, never held,
  // until the client closes or an idle timeout has passed.
  asio::awaitable<void> drainAndClose(Connection& connection) {
    beast::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One buffer per I/O thread: what is read into it is never looked at.
    thread_local std::array<char, 16 << 10> dropped;
    connection.stream.expires_after(options.idleTimeout);
    for (;;) {
      auto [error, bytes] = co_await connection.stream.async_read_some(
          asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
      if (error || stopping) co_return;
    }
  }

  // Reads a spooled body piece by piece. Each read may wait the idle timeout at most, and
  // the whole body the idle timeout plus its size at the minimum rate: a body that trickles
  // would otherwise hold its spooling place for as long as its sender likes.
  asio::awaitable<beast::error_code> readSpooledBody(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestReader& reader) {
    const auto started = systemMonotonicTime();
    const auto& body = *reader.request().spooledBody;
    const double rate = static_cast<double>(std::max<std::uint64_t>(options.spool.minimumRate, 1));
    while (!reader.is_done()) {
      auto now = systemMonotonicTime();
      auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(body.size()) / rate));
      auto deadline = std::min(now + options.idleTimeout, started + options.idleTimeout + earned);
      if (deadline <= now) co_return beast::error::timeout;
      stream.expires_at(deadline);
      auto [error, bytes] = co_await bhttp::async_read_some(stream, buffer, reader,
                                                            asio::as_tuple(asio::use_awaitable));
      if (error) co_return error;
    }
    co_return beast::error_code{};
  }

  // Cancels the wait of a connection whose idle deadline has passed; otherwise looks again
  // at the deadline then. Holds the connection weakly: a connection that ended is let go.
  // A request in flight has its own deadlines; the next wait's is an idle timeout after it.
  static void watchIdle(const std::shared_ptr<Connection>& connection, MonotonicTime due,
                        std::chrono::seconds idle) {
    connection->idleTimer.expires_at(due);
    connection->idleTimer.async_wait(
        [weak = std::weak_ptr<Connection>(connection), idle](const beast::error_code& error) {
          auto alive = weak.lock();
          if (error || !alive) return;
          auto now = systemMonotonicTime();
          if (!alive->awaitingRequest) {
            watchIdle(alive, now + idle, idle);
          } else if (now < alive->idleDeadline) {
            watchIdle(alive, alive->idleDeadline, idle);
          } else {
            beast::error_code ignored;
            alive->stream.socket().cancel(ignored);
          }
        });
  }

  // Waits for the first bytes of the next request, until the connection's idle deadline.
  // Readiness first, then one read: a read tried at once after an answer finds nothing yet
  // and costs a system call per request. False when the connection is to end.
  asio::awaitable<bool> readFirstBytes(Connection& connection, beast::flat_buffer& buffer) {
    auto& socket = connection.stream.socket();
    connection.awaitingRequest = true;
    for (;;) {
      if (systemMonotonicTime() >= connection.idleDeadline) break;
      auto [waitError] =
          co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitError) break;
      beast::error_code readError;
      size_t bytes = socket.read_some(buffer.prepare(kFirstReadSize), readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again ||
          readError == asio::error::interrupted) {
        continue;
      }
      if (readError) break;
      buffer.commit(bytes);
      connection.awaitingRequest = false;
      co_return true;
    }
    connection.awaitingRequest = false;
    co_return false;
  }

  // Reads and answers requests until the peer or the server ends the connection.
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    ConnectionScope scope(registry, connection);
    auto& stream = connection->stream;
    beast::flat_buffer buffer;
    connection->idleDeadline = systemMonotonicTime() + options.idleTimeout;
    watchIdle(connection, connection->idleDeadline, options.idleTimeout);
    for (;;) {
      // The parser checks a Content-Length against its limit as the head arrives, before the
      // route is known: it is given the largest limit, and the route's is applied below.
      RequestReader reader(options.headerLimit, largestBodyLimit());
      // The wait for the request and the reading of its head share one deadline.
      connection->idleDeadline = systemMonotonicTime() + options.idleTimeout;
      stream.expires_at(connection->idleDeadline);
      if (buffer.size() == 0) {
        // Until the first byte of the next request arrives the connection is idle, and a stop
        // may close it; from then on the request is in flight, and a stop waits for its answer.
        if (!co_await readFirstBytes(*connection, buffer)) co_return;
      }
      RequestScope inFlight(*registry, *connection);
      Refusal refusal;
      BodyHold hold;
      beast::error_code error;
      if (!parseBufferedHead(reader, buffer, error)) {
        error = co_await readHead(*connection, buffer, reader, hold, refusal);
      }
      Request& request = reader.request();
      request.remoteAddress = connection->remoteAddress;
      bool waits = false;
      if (!error) error = admitBody(buffer, reader, hold, refusal, waits);
      if (!error && waits) {
        error = co_await admitWaitingBody(*connection, buffer, reader, hold, refusal);
      }
      if (!error && !reader.is_done() &&
          equalsIgnoreCase(request.headers.value("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, proceed, asio::as_tuple(asio::use_awaitable));
      }
      if (!error && !reader.is_done() && hold.spools()) {
        error = co_await readSpooledBody(stream, buffer, reader);
      } else if (!error && !reader.is_done()) {
        error = co_await readBody(stream, buffer, reader, hold, refusal);
      }
      if (!error && request.spooledBody) request.spooledBody->finish();
      if (error) {
        int status = refusal.status != 0 ? refusal.status : reader.refusal();
        if (refusal.status == 0 && (status == 507 || status == 500)) {
          logf("Upload to {} stopped: {}", request.target.substr(0, 200),
               reader.spoolFailure().message);
        }
        if (status == 0 && error == bhttp::error::body_limit) status = 413;
        if (status == 0 && error == bhttp::error::header_limit) status = 431;
        if (status == 0 &&
            error.category() == beast::error_code(bhttp::error::bad_target).category() &&
            error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
          status = 400;
        }
        // Nothing of the request is used any more: what it holds is free for others at once.
        hold = BodyHold{};
        if (status == 0) co_return;
        Response refused = refusal.answer ? std::move(*refusal.answer) : ownAnswer(status, request);
        if (!co_await send(*connection, request, std::move(refused), {})) co_return;
        // The request ends here, with its file and memory: a stop does not wait for what the
        // client still sends, nor does what the request took stay taken meanwhile.
        break;
      }

      WriteOptions write;
      write.keepAlive = reader.keep_alive() && !stopping;
      write.head = request.method == "HEAD";
      write.version = reader.version();
      Response response;
      if (locateTarget(request)) {
        response = co_await answer(request, connection->loop);
      } else {
        response = ownAnswer(400, request);
        write.keepAlive = false;
      }
      write.keepAlive = write.keepAlive && !stopping;
      bool written = co_await send(*connection, request, std::move(response), write);
      if (!written || !write.keepAlive || stopping) co_return;
      if (buffer.capacity() > kKeptBufferSize) buffer.shrink_to_fit();
    }
    // Nothing more is parsed from this connection.
    buffer.clear();
    buffer.shrink_to_fit();
    co_await drainAndClose(*connection);
  }

  // Writes the answer, or a short error in its place when its head cannot be written.
  asio::awaitable<bool> send(Connection& connection, const Request& request, Response response,
                             WriteOptions write) {
    if (int status = unwritableHeadStatus(response); status != 0) {
      logf("Answer to {} {} not writable, sent {} instead", request.method,
           request.path.substr(0, 200), status);
      response = ownAnswer(status, request);
    }
    write.timeout = options.idleTimeout;
    write.minimumRate = options.minimumWriteRate;
    co_return co_await writeResponse(connection.stream, std::move(response), write);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      size_t index = nextContext++ % connectionContexts.size();
      auto& context = *connectionContexts[index];
      // Named, then bound by reference: GCC mis-handles the hidden object of a structured
      // binding taken by value from co_await in a loop (an error code read as garbage).
      auto accepted = co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
      auto& [error, socket] = accepted;
      if (stopping) co_return;
      if (error) {
        if (isPassingAcceptError(error)) {
          // Retrying at once would spin while the descriptors are used up; the connections
          // waiting in the backlog are taken once some close.
          asio::steady_timer pause(io, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        requestStop(fmt::format("accept tcp :{}: {}", options.port, error.message()));
        co_return;
      }
      beast::error_code endpointError;
      auto endpoint = socket.remote_endpoint(endpointError);
      if (endpointError) continue;
      socket.set_option(tcp::no_delay(true), endpointError);
      // Reads and writes that cannot go on at once report it instead of blocking the thread:
      // the connection's code tries them before waiting.
      socket.non_blocking(true, endpointError);
      if (endpointError) continue;
      auto connection = std::make_shared<Connection>(std::move(socket), *loops[index]);
      connection->remoteAddress = formatEndpoint(endpoint);
      {
        std::lock_guard lock(registry->mutex);
        registry->connections.insert(connection);
      }
      asio::co_spawn(connection->stream.get_executor(), serve(connection),
                     [peer = connection->remoteAddress](const std::exception_ptr& failure) {
                       if (failure) logf("Connection {} ended: {}", peer, describe(failure));
                     });
    }
  }
};

Server::Server(ServerOptions options, Application application)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(application))) {}

Server::~Server() {
  if (impl_->threads.empty()) return;
  try {
    stop(std::chrono::milliseconds(0));
  } catch (...) {
    logf("HTTP server: stopping failed: {}", describe(std::current_exception()));
  }
}

Status Server::start() {
  auto& impl = *impl_;
  if (impl.options.spool.takes) {
    if (auto prepared = prepareUploadFolder(impl.options.spool.folder); !prepared) return prepared;
  }
  const std::string& port = impl.options.port;
  unsigned long portNumber = 0;
  auto digits = port.find_first_not_of("0123456789");
  if (port.empty() || digits != std::string::npos || port.size() > 5 ||
      (portNumber = std::stoul(port)) > 65535) {
    return Error{fmt::format("listen tcp: lookup tcp/{}: unknown port", port)};
  }
  beast::error_code error;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(portNumber));
  impl.acceptor.open(endpoint.protocol(), error);
  if (!error) {
    impl.acceptor.set_option(asio::ip::v6_only(false), error);
  } else {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(portNumber));
    error.clear();
    impl.acceptor.open(endpoint.protocol(), error);
  }
  if (!error) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl.acceptor.bind(endpoint, error);
  if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{fmt::format("listen tcp :{}: bind: {}", port, error.message())};

  impl.signals.async_wait([&impl](const beast::error_code& signalError, int) {
    if (!signalError) impl.requestStop(std::nullopt);
  });
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  impl.work.push_back(asio::make_work_guard(impl.io));
  impl.threads.emplace_back([&impl] { runContext(impl.io); });
  for (size_t i = 0; i < impl.connectionContexts.size(); ++i) {
    auto& context = *impl.connectionContexts[i];
    auto& loop = *impl.loops[i];
    impl.work.push_back(asio::make_work_guard(context));
    impl.threads.emplace_back([&context, &loop] {
      runContext(context);
      loop.end();
    });
  }
  return {};
}

Status Server::waitForStopSignal() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->stopRequested; });
  if (impl_->listenerFailure) return Error{*impl_->listenerFailure};
  return {};
}

void Server::stop(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  impl.stopping = true;
  asio::post(impl.io, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.signals.cancel(ignored);
  });
  auto closeIdle = [&impl] {
    std::lock_guard lock(impl.registry->mutex);
    for (const auto& connection : impl.registry->connections) {
      asio::post(connection->stream.get_executor(), [connection] {
        if (!connection->busy) {
          beast::error_code ignored;
          // Bytes waiting in the socket are a request sent before the stop: it is answered.
          if (connection->stream.socket().available(ignored) > 0) return;
          connection->stream.socket().cancel(ignored);
          connection->stream.socket().close(ignored);
        }
      });
    }
  };
  closeIdle();
  impl.registry->draining = true;
  {
    std::unique_lock lock(impl.registry->mutex);
    impl.registry->changed.wait_for(lock, grace, [&] { return impl.registry->idle(); });
  }
  closeIdle();
  impl.work.clear();
  impl.io.stop();
  for (auto& context : impl.connectionContexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.handlers.stop();
}

unsigned short Server::boundPort() const {
  beast::error_code error;
  auto endpoint = impl_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

}  // namespace tunelark::http
