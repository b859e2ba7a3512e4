// The exact bytes of whole answers: status line, every field in its order, body. Pinned so
// that a change in how heads are written cannot change what peers receive.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "http/file_server.h"
#include "http/responses.h"
#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace tunelark::http {
namespace {

namespace fs = std::filesystem;
using testing::HttpConnection;

// Given to a.txt so that Last-Modified is a constant in the expected bytes and If-Modified-Since
// can match it exactly.
constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Handlers' own answers that stretch the head writer: repeated, padded and reserved fields.
std::optional<Response> unusualAnswer(const std::string& path) {
  // Fields whose names differ only in case are written together at the place of the first, each in
  // its own spelling and in the order added; X-First and X-Second follow them.
  if (path == "/odd/repeated") {
    Response answer = throwOkMessage("r");
    answer.headers.add("Set-Cookie", "a=1");
    answer.headers.add("X-First", "1");
    answer.headers.add("set-cookie", "b=2");
    answer.headers.add("X-Second", "2");
    answer.headers.add("Set-Cookie", "c=3");
    return answer;
  }
  // Spaces and tabs around a value are cut off. A value of blanks alone becomes empty, but its
  // field is still sent.
  if (path == "/odd/padded") {
    Response answer = throwOkMessage("p");
    answer.headers.add("X-Padded", " \t padded value\t ");
    answer.headers.add("X-Blank", "   ");
    return answer;
  }
  // The writer puts its own Date and the counted length in place of these: {"message":"d"} has 15
  // bytes, so 15 is sent and not 99. X-After shows that the fields behind them survive.
  if (path == "/odd/own-date-and-length") {
    Response answer = throwOkMessage("d");
    answer.headers.add("Date", "yesterday");
    answer.headers.add("Content-Length", "99");
    answer.headers.add("X-After", "1");
    return answer;
  }
  // With 204 the handler's Content-Length is kept where it was added, ahead of Date, and no second
  // one is written.
  if (path == "/odd/no-content-with-length") {
    Response answer{204, {}, ""};
    answer.headers.add("Content-Length", "0");
    return answer;
  }
  // A 304 may give the length of the body it does not send, so the 12 is kept although nothing
  // follows the head.
  if (path == "/odd/not-modified-with-length") {
    Response answer{304, {}, ""};
    answer.headers.add("Content-Length", "12");
    answer.headers.add("ETag", "\"x\"");
    return answer;
  }
  // On a request that keeps the connection alive, "close" is taken out of the list and "x-custom"
  // is left, written after Date.
  if (path == "/odd/own-connection") {
    Response answer = throwOkMessage("c");
    answer.headers.add("Connection", "close, x-custom");
    return answer;
  }
  if (path == "/odd/own-transfer-encoding") {
    Response answer = throwOkMessage("t");
    answer.headers.add("Transfer-Encoding", "gzip, chunked");
    return answer;
  }
  // A status without a known reason phrase gets a fixed text in its place. The body "u" still gets
  // a sniffed Content-Type.
  if (path == "/odd/unknown-status") return Response{299, {}, "u"};
  // An empty body gets Content-Length: 0 and no Content-Type, as there is nothing to sniff.
  if (path == "/odd/empty") return Response{200, {}, ""};
  // Names are matched without regard to case, so "content-type" keeps a second Content-Type from
  // being added; both names go out in lower case as given.
  if (path == "/odd/lowercase-names") {
    Response answer = throwOkMessage("l");
    answer.headers.add("content-type", "application/json");
    answer.headers.add("x-lower", "1");
    return answer;
  }
  // No value hands the request on to the router.
  return std::nullopt;
}

// Runs a real Server on a free port with one API route, one folder of files and the answers of
// unusualAnswer(). These last do not go through the router, which is why their expected heads have
// no Vary field.
class ResponseWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs at the same time from sharing a folder.
    folder_ =
        fs::temp_directory_path() / ("tunelark-wire-" + std::to_string(std::random_device()()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "a.txt", std::ios::binary) << "hello file\n";
    // The two entries are access and modification time. They are set after the writing stream
    // above has closed, since a later write would move the modification time again.
    struct timeval times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimes((folder_ / "a.txt").c_str(), times);

    // The route is named "/thing" but requested as "/api/v1/thing": the router puts the API prefix
    // in front. Prefix routes such as "/files/" are requested as written.
    ApiRoute thing{"GET", "/thing", [](const Request&) {
                     return jsonAnswer(boost::json::object{{"a", 1}});
                   }};
    PrefixRoute files{"/files/", [this](const Request& request) {
                        // "/files" has 6 characters, so "/files/a.txt" becomes "/a.txt" with its
                        // leading slash.
                        return serveFromFolder(request, folder_, request.path.substr(6));
                      }};
    router_ =
        std::make_unique<Router>(std::vector<ApiRoute>{thing}, std::vector<PrefixRoute>{files});

    ServerOptions options;
    // Port 0 lets the system choose a free port; the tests ask boundPort() for it.
    options.port = "0";
    // The handler reads router_ through this, so the router has to exist before the server starts.
    server_ = std::make_unique<Server>(options, [this](Request& request) -> Dispatch {
      if (auto answer = unusualAnswer(request.path)) return std::move(*answer);
      return router_->dispatch(request);
    });
    ASSERT_TRUE(server_->start().ok());
  }
  void TearDown() override {
    // The server stops first, so that no request can still be reading from the folder when it is
    // removed.
    server_->stop(std::chrono::seconds(5));
    fs::remove_all(folder_);
  }

  fs::path folder_;
  // Declared before server_ and therefore destroyed after it, because the server's handler uses
  // the router.
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
};

// The Date value changes every second; everything else is compared as sent.
std::string withoutDate(std::string raw) {
  // Matches just a whole, well-formed field between two line ends. A Date in another form, such as
  // "yesterday", stays in the text and fails the comparison.
  static const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(raw, date, "\r\nDate: <now>\r\n");
}

TEST_F(ResponseWireTest, WholeAnswersAreWrittenAsBefore) {
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /api/v1/thing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"HEAD /api/v1/thing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"GET /api/v1/thing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Connection: close\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /api/v1/thing HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Connection: close\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /api/v1/thing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Connection: keep-alive\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /api/v1/thing HTTP/1.1\r\nHost: x\r\nOrigin: http://app.example\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Credentials: true\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"OPTIONS /api/v1/thing HTTP/1.1\r\nHost: x\r\nOrigin: "
       "http://app.example\r\nAccess-Control-Request-Method: "
       "GET\r\nAccess-Control-Request-Headers: authorization\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Vary: Origin\r\n"
       "Vary: Access-Control-Request-Method\r\n"
       "Vary: Access-Control-Request-Headers\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET\r\n"
       "Access-Control-Allow-Headers: Authorization\r\n"
       "Access-Control-Allow-Credentials: true\r\n"
       "Date: <now>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"POST /api/v1/thing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"HEAD /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 19\r\n\r\n"},
      {"GET /api/v1/thing/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /api/v1/thing\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 48\r\n\r\n<a href=\"/api/v1/thing\">Moved Permanently</a>.\n\n"},
      {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "Accept-Ranges: bytes\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 11\r\n\r\nhello file\n"},
      {"HEAD /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "Accept-Ranges: bytes\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 11\r\n\r\n"},
      {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 "
       "GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n\r\n"},
      {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-3\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "Accept-Ranges: bytes\r\n"
       "Content-Range: bytes 1-3/11\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 3\r\n\r\nell"},
      {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=50-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Content-Range: bytes */11\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 33\r\n\r\ninvalid range: failed to overlap\n"},
      {"GET /files/missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"GET /odd/repeated HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Set-Cookie: a=1\r\n"
       "set-cookie: b=2\r\n"
       "Set-Cookie: c=3\r\n"
       "X-First: 1\r\n"
       "X-Second: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 15\r\n\r\n{\"message\":\"r\"}"},
      {"GET /odd/padded HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "X-Padded: padded value\r\n"
       "X-Blank: \r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 15\r\n\r\n{\"message\":\"p\"}"},
      {"GET /odd/own-date-and-length HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "X-After: 1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 15\r\n\r\n{\"message\":\"d\"}"},
      {"GET /odd/no-content-with-length HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n"
       "Content-Length: 0\r\n"
       "Date: <now>\r\n\r\n"},
      {"GET /odd/not-modified-with-length HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n"
       "Content-Length: 12\r\n"
       "ETag: \"x\"\r\n"
       "Date: <now>\r\n\r\n"},
      {"GET /odd/own-connection HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Connection: x-custom\r\n"
       "Content-Length: 15\r\n\r\n{\"message\":\"c\"}"},
      {"GET /odd/own-transfer-encoding HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 15\r\n"
       "Transfer-Encoding: gzip\r\n\r\n{\"message\":\"t\"}"},
      {"GET /odd/unknown-status HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Date: <now>\r\n"
       "Content-Length: 1\r\n\r\nu"},
      {"GET /odd/empty HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Date: <now>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"GET /odd/lowercase-names HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "content-type: application/json\r\n"
       "x-lower: 1\r\n"
       "Date: <now>\r\n"
       "Connection: close\r\n"
       "Content-Length: 15\r\n\r\n{\"message\":\"l\"}"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Connection: close\r\n"
       "Content-Length: 25\r\n\r\nRequest Entity Too Large\n"},
      {"GET /bad\x01path HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Vary: Origin\r\n"
       "Date: <now>\r\n"
       "Connection: close\r\n"
       "Content-Length: 12\r\n\r\nBad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each row gets its own connection, because some answers close it.
    HttpConnection connection(server_->boundPort());
    connection.sendRaw(c.request);
    // An answer to HEAD may announce a length with no body behind it, so the reader has to be told
    // not to wait for one.
    auto raw = connection.readRawResponse(c.request.starts_with("HEAD "));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(withoutDate(*raw), c.expected);
  }

  // Keep-alive: answers to requests sent together come back whole and in order.
  HttpConnection connection(server_->boundPort());
  // Three requests go out in one write before any answer is read. The middle one differs from its
  // neighbours, so swapped answers would show. The first row must stay a request that keeps the
  // connection open, or the later answers would never come.
  connection.sendRaw(std::string(cases[0].request) + "GET /odd/empty HTTP/1.1\r\nHost: x\r\n\r\n" +
                     cases[0].request);
  const std::string expected[] = {cases[0].expected,
                                  "HTTP/1.1 200 OK\r\nDate: <now>\r\nContent-Length: 0\r\n\r\n",
                                  cases[0].expected};
  for (const auto& answer : expected) {
    // Each read must stop exactly at the end of one answer, as the next one may already have
    // arrived behind it.
    auto raw = connection.readRawResponse();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(withoutDate(*raw), answer);
  }
}

}  // namespace
}  // namespace tunelark::http
