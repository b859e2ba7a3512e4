#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "http/content_sniffing.h"
#include "http/responses.h"

namespace tunelark::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::atomic<bool> busy{false};
  std::string remoteAddress;
};

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string httpDate(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

bool statusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

std::optional<Request> toRequest(const bhttp::request<bhttp::string_body>& message,
                                 const std::string& remoteAddress) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto parsed = boost::urls::parse_origin_form(request.target);
  if (!parsed) {
    auto absolute = boost::urls::parse_absolute_uri(request.target);
    if (!absolute) return std::nullopt;
    parsed = boost::urls::parse_origin_form(
        std::string(absolute->encoded_path().empty() ? "/" : absolute->encoded_path()) +
        (absolute->has_query() ? "?" + std::string(absolute->encoded_query()) : ""));
    if (!parsed) return std::nullopt;
  }
  request.path = parsed->path();
  request.rawQuery = std::string(parsed->encoded_query());
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  request.remoteAddress = remoteAddress;
  return request;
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
    for (unsigned i = 0; i < count; ++i)
      connectionContexts.push_back(std::make_unique<asio::io_context>(1));
  }

  ServerOptions options;
  Application application;
  // Declared first so that it is destroyed last: the acceptor's pending operation holds a
  // socket made for one of these contexts.
  std::vector<std::unique_ptr<asio::io_context>> connectionContexts;
  asio::io_context io{1};  // acceptor and signals
  size_t nextContext = 0;
  asio::thread_pool handlers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mutex
  bool stopRequested = false;                         // guarded by mutex
  std::optional<std::string> listenerFailure;         // guarded by mutex

  void requestStop(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    stopRequested = true;
    if (failure && !listenerFailure) listenerFailure = std::move(failure);
    changed.notify_all();
  }

  // Exceptions never leave a request: they are logged and answered 500.
  template <class Step>
  Response guarded(const Request& request, Step step) {
    Response response;
    try {
      response = step();
    } catch (const std::exception& e) {
      logf("Handler failed on {} {}: {}", request.method, request.path, e.what());
      response = plainTextError(500, "Internal Server Error");
    }
    finishResponse(response);
    return response;
  }

  asio::awaitable<void> writeResponse(Connection& connection, Response response, bool keepAlive,
                                      bool head) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    message.set(bhttp::field::date, httpDate(std::time(nullptr)));
    message.keep_alive(keepAlive);
    if (statusAllowsBody(response.status)) {
      message.content_length(response.body.size());
      if (!head) message.body() = std::move(response.body);
    }
    connection.stream.expires_after(options.idleTimeout);
    co_await bhttp::async_write(connection.stream, message, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      // The parser checks a Content-Length against its limit as the header arrives, before
      // the route is known: it is given the larger limit, and the route's is applied below.
      parser.body_limit(std::max(options.bodyLimit,
                                 options.takesLargeBody ? options.largeBodyLimit : size_t{0}));
      connection->stream.expires_after(options.idleTimeout);
      auto [headerError, headerBytes] = co_await bhttp::async_read_header(
          connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      beast::error_code error = headerError;
      if (!error && options.takesLargeBody) {
        size_t limit = options.bodyLimit;
        if (options.largeBodyLimit > limit) {
          Request header;
          header.method = std::string(parser.get().method_string());
          header.target = std::string(parser.get().target());
          for (const auto& field : parser.get()) {
            header.headers.add(std::string(field.name_string()), std::string(field.value()));
          }
          if (options.takesLargeBody(header)) limit = options.largeBodyLimit;
        }
        auto length = parser.content_length();
        if (length && *length > limit) {
          error = bhttp::error::body_limit;
        } else {
          parser.body_limit(limit);
        }
      }
      if (!error && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        co_await bhttp::async_write(connection->stream, proceed,
                                    asio::as_tuple(asio::use_awaitable));
      }
      if (!error && !parser.is_done()) {
        auto [bodyError, bodyBytes] = co_await bhttp::async_read(
            connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        error = bodyError;
      }
      if (error) {
        if (error == bhttp::error::body_limit) {
          co_await writeResponse(*connection, plainTextError(413, "Request Entity Too Large"),
                                 false, false);
        } else if (error == bhttp::error::header_limit) {
          co_await writeResponse(
              *connection, plainTextError(431, "Request Header Fields Too Large"), false, false);
        } else if (error.category() == beast::error_code(bhttp::error::bad_target).category() &&
                   error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
          co_await writeResponse(*connection, plainTextError(400, "Bad Request"), false, false);
        }
        break;
      }

      connection->busy = true;
      ++inFlight;
      auto& message = parser.get();
      bool keepAlive = message.keep_alive() && !stopping;
      bool head = message.method() == bhttp::verb::head;
      auto request = toRequest(message, connection->remoteAddress);
      Response response;
      if (!request) {
        response = plainTextError(400, "Bad Request");
        keepAlive = false;
      } else {
        Work work;
        response = guarded(*request, [&] {
          Dispatch dispatched = application(*request);
          if (auto* pending = std::get_if<Work>(&dispatched)) {
            work = std::move(*pending);
            return Response{};
          }
          return std::get<Response>(std::move(dispatched));
        });
        if (work) {
          response = co_await asio::co_spawn(
              handlers,
              [this, &request, &work]() -> asio::awaitable<Response> {
                co_return guarded(*request, work);
              },
              asio::use_awaitable);
        }
      }
      co_await writeResponse(*connection, std::move(response), keepAlive && !stopping, head);
      connection->busy = false;
      --inFlight;
      {
        std::lock_guard lock(mutex);
        changed.notify_all();
      }
      if (!keepAlive || stopping) break;
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.socket().close(ignored);
    std::lock_guard lock(mutex);
    connections.erase(connection);
    changed.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto& context = *connectionContexts[nextContext++ % connectionContexts.size()];
      auto [error, socket] =
          co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
      if (stopping) co_return;
      if (error) {
        if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
            error == asio::error::connection_aborted) {
          // Out of descriptors or a client that gave up: wait a little rather than spin.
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
      auto connection = std::make_shared<Connection>(std::move(socket));
      connection->remoteAddress = formatEndpoint(endpoint);
      {
        std::lock_guard lock(mutex);
        connections.insert(connection);
      }
      asio::co_spawn(connection->stream.get_executor(), serve(connection), asio::detached);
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
  impl.threads.emplace_back([&impl] { impl.io.run(); });
  for (auto& context : impl.connectionContexts) {
    impl.work.push_back(asio::make_work_guard(*context));
    impl.threads.emplace_back([&context] { context->run(); });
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
    std::lock_guard lock(impl.mutex);
    for (const auto& connection : impl.connections) {
      asio::post(connection->stream.get_executor(), [connection] {
        if (!connection->busy) {
          beast::error_code ignored;
          connection->stream.socket().cancel(ignored);
          connection->stream.socket().close(ignored);
        }
      });
    }
  };
  closeIdle();
  {
    std::unique_lock lock(impl.mutex);
    impl.changed.wait_for(lock, grace, [&] { return impl.inFlight == 0; });
  }
  closeIdle();
  impl.work.clear();
  impl.io.stop();
  for (auto& context : impl.connectionContexts) context->stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.handlers.stop();
  impl.handlers.join();
}

unsigned short Server::boundPort() const {
  beast::error_code error;
  auto endpoint = impl_->acceptor.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

}  // namespace tunelark::http
