// A scripted HTTP/1.1 server on loopback for tests that stand in for outside services (a
// Subsonic server, Spotify, a mail API, an image host). Routes answer by method and exact
// path, from a fixed answer or a function; every request received is recorded, so a test can
// assert what was asked and what was not. An answer marked `hang` is never sent: the
// connection stays open until the server is destroyed, like a peer that stops answering.
//
// Each connection is served on its own thread and closed after one answer. All methods are
// safe to call from any thread while the server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"

namespace tunelark::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // after "?", not decoded
  http::Headers headers;
  std::string body;

  // The first value of a query parameter, percent-decoded ("+" as a space); empty if absent.
  std::string queryValue(std::string_view name) const;
  bool hasQueryValue(std::string_view name) const;
  // The same for an application/x-www-form-urlencoded body.
  std::string formValue(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  http::Headers headers;
  std::string body;
  bool hang = false;
};

ScriptedResponse jsonResponse(std::string body, int status = 200);

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers `method` (empty: any) on `path`; a later route for the same pair replaces it.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, ScriptedResponse response);

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  std::vector<RecordedRequest> requests() const;
  // Requests whose path is `path`, in arrival order.
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  // Requests whose path starts with `prefix`.
  size_t countWithPrefix(std::string_view prefix) const;
  void clearRequests();

 private:
  void acceptLoop();
  void serve(int fd);
  ScriptedResponse answer(const RecordedRequest& request);

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mutex_
  std::vector<RecordedRequest> requests_;                          // guarded by mutex_
  std::vector<std::thread> connections_;                           // guarded by mutex_
  std::vector<int> openFds_;                                       // guarded by mutex_
};

}  // namespace tunelark::testing
