#include "http/server.h"

#include <algorithm>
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

#include "base/clock.h"
#include "base/log.h"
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
    connection_->idleTimer.cancel();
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
Response ownAnswer(int status, const Request& request) {
  Response response = plainTextError(status, ownAnswerText(status));
  addCorsHeaders(request, response);
  return response;
}

// Holds one of the places of bodies being spooled until the request ends.
class SpoolSlot {
 public:
  explicit SpoolSlot(std::atomic<unsigned>& count) : count_(count) {}
  SpoolSlot(const SpoolSlot&) = delete;
  SpoolSlot& operator=(const SpoolSlot&) = delete;
  ~SpoolSlot() { --count_; }

 private:
  std::atomic<unsigned>& count_;
};

// Resumes a request that waited on its loop: through a post, never from inside the callback
// of whatever it waited on (a cache client's reply handling), and at most once. A wait that
// drops every copy of its resume unrun is answered 500 rather than left hanging; and the
// coroutine is never destroyed from inside the wait's own start.
template <class Continuation>
class ResumeOnce {
 public:
  explicit ResumeOnce(Continuation continuation) : continuation_(std::move(continuation)) {}
  ResumeOnce(const ResumeOnce&) = delete;
  ResumeOnce& operator=(const ResumeOnce&) = delete;
  ~ResumeOnce() {
    if (continuation_) fire(plainTextError(500, "Internal Server Error"));
  }

  void fire(Outcome outcome) {
    if (!continuation_) return;
    auto executor = asio::get_associated_executor(*continuation_);
    asio::post(executor,
               [continuation = std::move(*continuation_), outcome = std::move(outcome)]() mutable {
                 std::move(continuation)(std::move(outcome));
               });
    continuation_.reset();
  }

 private:
  std::optional<Continuation> continuation_;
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
  std::atomic<unsigned> spooling{0};  // bodies being written to files now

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
      Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
          [&request, &loop, &waiting](auto resume) {
            auto once = std::make_shared<ResumeOnce<decltype(resume)>>(std::move(resume));
            Resume resumeOnce = [once](Outcome result) { once->fire(std::move(result)); };
            try {
              waiting.start(loop, resumeOnce);
            } catch (...) {
              logf("Handler failed on {} {}: {}", request.method, request.path,
                   describe(std::current_exception()));
              resumeOnce(plainTextError(500, "Internal Server Error"));
            }
          },
          asio::use_awaitable);
      if (auto* later = std::get_if<Work>(&outcome)) {
        deferred = std::move(*later);
      } else {
        response = std::get<Response>(std::move(outcome));
        finishResponse(response);
      }
    }
    if (deferred) {
      response = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
          [this, &request, &deferred](auto resume) {
            // The pool's tasks are copyable; the coroutine's completion handler is not.
            auto shared = std::make_shared<decltype(resume)>(std::move(resume));
            handlers.submit([this, &request, &deferred, shared] {
              Response done = guarded(request, deferred);
              auto executor = asio::get_associated_executor(*shared);
              asio::post(executor, [shared, done = std::move(done)]() mutable {
                (*shared)(std::move(done));
              });
            });
          },
          asio::use_awaitable);
    }
    co_return response;
  }

  size_t largestBodyLimit() const {
    std::uint64_t largest = options.bodyLimit;
    if (options.takesLargeBody) largest = std::max<std::uint64_t>(largest, options.largeBodyLimit);
    if (options.spool.takes) largest = std::max(largest, options.spool.limit);
    return static_cast<size_t>(largest);
  }

  // Takes one of the spooling places and gives the reader its file; the status to answer
  // instead when no place is free or the file cannot be made, or 0.
  int startSpooling(RequestReader& reader, std::optional<SpoolSlot>& slot) {
    if (spooling.fetch_add(1) >= options.spool.atOnce) {
      --spooling;
      return 503;
    }
    slot.emplace(spooling);
    auto body = SpooledBody::create(options.spool.folder);
    if (!body) {
      logf("Upload to {} refused: {}", reader.request().target.substr(0, 200),
           body.error().message);
      return body.error().kind == ErrorKind::kInsufficientStorage ? 507 : 500;
    }
    reader.spoolTo(std::shared_ptr<SpooledBody>(std::move(*body)));
    return 0;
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
      beast::error_code error;
      if (!parseBufferedHead(reader, buffer, error)) {
        auto [headerError, headerBytes] = co_await bhttp::async_read_header(
            stream, buffer, reader, asio::as_tuple(asio::use_awaitable));
        error = headerError;
      }
      Request& request = reader.request();
      int refusal = 0;
      std::optional<SpoolSlot> spoolSlot;
      if (!error) {
        bool spools = options.spool.takes && options.spool.takes(request);
        std::uint64_t limit = options.bodyLimit;
        if (spools) {
          limit = options.spool.limit;
        } else if (options.takesLargeBody && options.takesLargeBody(request)) {
          limit = std::max(options.bodyLimit, options.largeBodyLimit);
        }
        auto length = reader.content_length();
        if (length && *length > limit) {
          error = bhttp::error::body_limit;
        } else {
          reader.body_limit(limit);
        }
        if (!error && spools && !reader.is_done()) {
          refusal = startSpooling(reader, spoolSlot);
          if (refusal != 0) error = bhttp::error::bad_value;
        }
      }
      if (!error && !reader.is_done() &&
          equalsIgnoreCase(request.headers.value("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, proceed, asio::as_tuple(asio::use_awaitable));
      }
      if (!error && !reader.is_done() && spoolSlot) {
        error = co_await readSpooledBody(stream, buffer, reader);
      } else if (!error && !reader.is_done()) {
        auto [bodyError, bodyBytes] =
            co_await bhttp::async_read(stream, buffer, reader, asio::as_tuple(asio::use_awaitable));
        error = bodyError;
      }
      if (!error && request.spooledBody) request.spooledBody->finish();
      request.remoteAddress = connection->remoteAddress;
      if (error) {
        int status = refusal != 0 ? refusal : reader.refusal();
        if (status == 507 || status == 500) {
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
        if (status != 0) {
          Response refused = ownAnswer(status, request);
          if (status == 503) refused.headers.set("Retry-After", "60");
          co_await send(*connection, request, std::move(refused), {});
        }
        co_return;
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
    }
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
      auto [error, socket] =
          co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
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
  if (!impl_->threads.empty()) stop(std::chrono::milliseconds(0));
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
