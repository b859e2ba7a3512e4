/*
 * One thread accepts connections and starts another for each, which reads a single request,
 * records it, looks up its route, sends the answer and closes. The mutex guards routes, recorded
 * requests, connection threads and open sockets, and it is released while a handler runs. Shutdown
 * depends on order: the stop flag is set first, the acceptor is joined so that no connection can
 * be added, and then the remaining sockets and hanging answers are woken and their threads joined.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace tunelark::testing {
namespace {

// Decodes one name or value. A "%" with fewer than two characters after it is kept as it stands.
std::string decodeComponent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // For "%20", strtol reads "20" in base 16 as 32, a space. The index then skips the two
      // digits, and the loop's own step passes the "%".
      out.push_back(
          static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so encoded separators stay inside a value: in
// "a=1%262&b=3" the value of a is "1&2". A name without "=" gives an empty string, while an absent
// name gives nullopt.
std::optional<std::string> findValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    auto amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    auto eq = pair.find('=');
    if (decodeComponent(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    encoded.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Codes not listed get a placeholder phrase, so a route may use any status number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// An absent parameter and an empty one look the same here; hasQueryValue tells them apart.
std::string RecordedRequest::queryValue(std::string_view name) const {
  return findValue(query, name).value_or("");
}
bool RecordedRequest::hasQueryValue(std::string_view name) const {
  return findValue(query, name).has_value();
}
// Reads the body as form data whatever its Content-Type says.
std::string RecordedRequest::formValue(std::string_view name) const {
  return findValue(body, name).value_or("");
}

ScriptedResponse jsonResponse(std::string body, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

FakeHttpServer::FakeHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so several
  // servers can run at once.
  address.sin_port = 0;
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    // Without a listening socket no test could use the server, so the whole process ends here.
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started in the body rather than as an initializer, because the thread uses the mutex and
  // lists, which are declared after acceptor_ and so constructed later.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Set before the shutdown below, so that when accept fails the loop sees the flag and returns
  // instead of trying again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes threads blocked in recv or send. Closing is left to each connection's own
    // finish step, so no descriptor is closed twice.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so they can be joined without the lock, which each of them needs
    // in order to finish.
    connections.swap(connections_);
  }
  // The lock was taken after stopping_ was set, so a hanging connection has either seen the flag
  // or is already waiting and gets this wake-up.
  stopped_.notify_all();
  for (auto& connection : connections) connection.join();
}

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Assignment replaces an earlier handler for the pair, so a test can change an answer while the
  // server runs.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

// The answer is copied into the handler and returned afresh for each request.
void FakeHttpServer::route(std::string method, std::string path, ScriptedResponse response) {
  route(std::move(method), std::move(path),
        [response](const RecordedRequest&) { return response; });
}

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

size_t FakeHttpServer::countWithPrefix(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [prefix](const auto& request) { return request.path.starts_with(prefix); });
}

// Routes stay in place; only the record starts afresh.
void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked again because the stop may have come between accept and the lock.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The socket is listed and its thread started under one lock, so the thread's finish step
    // cannot run before both entries exist.
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// The request is recorded before the lookup, so those without a route and those whose answer hangs
// are recorded too.
ScriptedResponse FakeHttpServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto found = routes_.find({request.method, request.path});
    // A route for the exact method wins; the one with an empty method is the fallback.
    if (found == routes_.end()) found = routes_.find({"", request.path});
    // The handler is copied so that it runs without the lock: it may call back into this server,
    // and a slow one does not hold up other connections.
    if (found != routes_.end()) handler = found->second;
  }
  if (!handler) return jsonResponse(R"({"error":"no such route"})", 404);
  return handler(request);
}

void FakeHttpServer::serve(int fd) {
  std::string data;
  char buffer[8192];
  // Each way out of serve goes through here. Unlisting and closing under one lock keeps the
  // destructor from shutting down a number that already belongs to another socket.
  auto finish = [this, fd] {
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  };
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A peer that leaves before its head is complete is neither recorded nor answered.
    if (n <= 0) return finish();
    data.append(buffer, static_cast<size_t>(n));
  }

  RecordedRequest request;
  std::string_view head(data.data(), headerEnd);
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  auto space = requestLine.find(' ');
  request.method = std::string(requestLine.substr(0, space));
  auto secondSpace = requestLine.find(' ', space + 1);
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters from
  // position 4 give "/a?b=1".
  request.target = std::string(requestLine.substr(space + 1, secondSpace - space - 1));
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  size_t contentLength = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.add(name, std::string(value));
      if (http::equalsIgnoreCase(name, "Content-Length")) {
        contentLength = std::strtoul(std::string(value).c_str(), nullptr, 10);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  // Part or all of the body may have arrived together with the head; the loop below reads what
  // Content-Length still promises.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < contentLength) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return finish();
    request.body.append(buffer, static_cast<size_t>(n));
  }

  ScriptedResponse response = answer(request);
  // The wait releases the mutex, so other connections are served meanwhile.
  if (response.hang) {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_.load(); });
    // finish takes the same mutex, which is not recursive, so it must be released first.
    lock.unlock();
    return finish();
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  // The length is computed here from the body, so a scripted answer need not carry its own.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    // A client that has gone away just ends the sending; the request stays recorded.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  finish();
}

}  // namespace tunelark::testing
