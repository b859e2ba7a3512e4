#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include <boost/json/parse.hpp>

#include "http/responses.h"
#include "support/http_client.h"

namespace tunelark::http {
namespace {

using testing::HttpConnection;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = "0";
    Application application = [this](Request& request) -> Dispatch {
      if (request.path == "/quick") return throwOkMessage("quick");
      if (request.path == "/throw-on-io-thread") throw 42;
      return Work([this, &request] { return app(request); });
    };
    server = std::make_unique<Server>(options, application);
    ASSERT_TRUE(server->start().ok());
    port = server->boundPort();
  }
  void TearDown() override { server->stop(std::chrono::seconds(5)); }

  Response app(Request& request) {
    if (request.path == "/slow") {
      slowStarted.count_down();
      releaseSlow.get_future().wait();
      return throwOkMessage("slow");
    }
    if (request.path == "/empty") return Response{204, {}, ""};
    if (request.path == "/throw") throw std::runtime_error("boom");
    if (request.path == "/throw-other") throw 42;
    if (request.path == "/long-location") {
      Response moved{301, {}, ""};
      moved.headers.set("Location", "/" + std::string(70000, 'a'));
      return moved;
    }
    if (request.path == "/long-field") {
      Response answer = throwOkMessage("x");
      answer.headers.set("X-Echo", std::string(70000, 'a'));
      return answer;
    }
    if (request.path == "/bad-status") return Response{1000, {}, "x"};
    if (request.path == "/split-field") {
      Response answer = throwOkMessage("x");
      answer.headers.set("X-Echo", "a\r\nSet-Cookie: b=c");
      return answer;
    }
    boost::json::object echo;
    echo["method"] = request.method;
    echo["path"] = request.path;
    echo["query"] = request.rawQuery;
    echo["remote"] = request.remoteAddress;
    echo["body"] = request.body;
    return jsonAnswer(echo);
  }

  std::unique_ptr<Server> server;
  unsigned short port = 0;
  std::latch slowStarted{1};
  std::promise<void> releaseSlow;
};

TEST_F(ServerTest, KeepAliveDecodedPathAndSniffedType) {
  HttpConnection connection(port);
  auto first = connection.request("POST", "/a%20b/c?x=%20y", "payload");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.value("Content-Type"), "text/plain; charset=utf-8");
  auto body = boost::json::parse(first->body).as_object();
  EXPECT_EQ(body["path"], "/a b/c");
  EXPECT_EQ(body["query"], "x=%20y");
  EXPECT_EQ(body["body"], "payload");
  EXPECT_TRUE(body["remote"].as_string().starts_with("127.0.0.1:"));
  auto second = connection.request("GET", "/again");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  auto quick = connection.request("GET", "/quick");
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->body, R"({"message":"quick"})");

  auto head = connection.request("HEAD", "/head");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->headers.value("Content-Length"), "0");
  EXPECT_EQ(connection.request("GET", "/empty")->headers.has("Content-Type"), false);
}

TEST_F(ServerTest, LimitsAndMalformedInput) {
  {
    HttpConnection connection(port);
    auto response = connection.request("POST", "/big", std::string((1 << 20) + 1, 'x'));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(connection.closedByServer());
  }
  {
    HttpConnection connection(port);
    Headers headers;
    headers.add("X-Filler", std::string((1 << 20) + 10, 'a'));
    auto response = connection.request("GET", "/", "", headers);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 431);
  }
  for (std::string garbage : {"NOT HTTP AT ALL\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                              "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
    HttpConnection connection(port);
    connection.sendRaw(garbage);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value()) << garbage;
    EXPECT_EQ(response->status, 400) << garbage;
    EXPECT_TRUE(connection.closedByServer()) << garbage;
  }
  auto failed = testing::httpRequest(port, "GET", "/throw");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(testing::httpRequest(port, "GET", "/still-up").status, 200);
}

struct RawCase {
  std::string name;
  std::string bytes;
  int status;
  bool cors = true;  // the head got as far as the Origin field
};

std::string withHead(std::string_view requestLine, std::string_view fields,
                     std::string_view body = "") {
  return std::string(requestLine) + "\r\nHost: x\r\nOrigin: https://app.example\r\n" +
         std::string(fields) + "\r\n" + std::string(body);
}

// Requests the server refuses by itself, each on a new connection. The server answers with
// the status and the CORS headers of every answer, closes, and serves the next connection.
TEST_F(ServerTest, RefusesHeadsItCannotTrustAndKeepsServing) {
  const std::string a65534(65534, 'a');
  const std::string a70000(70000, 'a');
  const RawCase cases[] = {
      {"value of 65,534 bytes", withHead("GET / HTTP/1.1", "X-Long: " + a65534 + "\r\n"), 431},
      {"name of 70,000 bytes", withHead("GET / HTTP/1.1", a70000 + ": x\r\n"), 431},
      {"long Cookie", withHead("GET / HTTP/1.1", "Cookie: a=" + a70000 + "\r\n"), 431},
      {"long bearer token",
       withHead("GET /api HTTP/1.1", "Authorization: Bearer " + a70000 + "\r\n"), 431},
      {"long chunked trailer",
       withHead("POST /upload HTTP/1.1", "Transfer-Encoding: chunked\r\n",
                "1\r\nx\r\n0\r\nX-Trailer: " + a70000 + "\r\n\r\n"),
       431},
      {"target of 65,534 bytes", "GET /" + std::string(65533, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414, false},
      {"method of 65,534 bytes", std::string(65534, 'G') + " / HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       false},
      {"chunked, gzip",
       withHead("POST /upload HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n",
                "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"),
       400},
      {"identity", withHead("POST /upload HTTP/1.1", "Transfer-Encoding: identity\r\n", "body"),
       400},
      {"xchunked",
       withHead("POST /upload HTTP/1.1", "Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), 400},
      {"gzip with a length",
       withHead("POST /upload HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n",
                "body"),
       400},
      {"no Host", "GET / HTTP/1.1\r\nOrigin: https://app.example\r\n\r\n", 400},
      {"two Host fields", withHead("GET / HTTP/1.1", "Host: y\r\n"), 400},
      {"body too large",
       withHead("POST /upload HTTP/1.1", "Content-Length: 1048577\r\n", std::string(1048577, 'x')),
       413},
      {"target neither origin nor absolute form", withHead("GET mailto:a@b HTTP/1.1", ""), 400},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port);
    connection.sendRaw(c.bytes);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers.value("Vary"), "Origin");
    EXPECT_EQ(response->headers.value("Access-Control-Allow-Origin"), c.cors ? "*" : "");
    EXPECT_EQ(response->headers.value("Access-Control-Allow-Credentials"), c.cors ? "true" : "");
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_EQ(testing::httpRequest(port, "GET", "/alive").status, 200);
  }
}

TEST_F(ServerTest, AcceptsWhatTheLimitsAllow) {
  const RawCase cases[] = {
      {"value of 65,533 bytes",
       withHead("GET /long-value HTTP/1.1", "X-Long: " + std::string(65533, 'a') + "\r\n"), 200},
      {"name of 65,533 bytes", withHead("GET / HTTP/1.1", std::string(65533, 'n') + ": x\r\n"),
       200},
      {"target of 65,533 bytes", "GET /" + std::string(65532, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       200},
      {"chunked last",
       withHead("POST /chunked HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n",
                "4\r\nbody\r\n0\r\n\r\n"),
       200},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", 200},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port);
    connection.sendRaw(c.bytes);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
  }
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  HttpConnection connection(port);
  connection.sendRaw("GET http://x.example/api/v1/serverinfo?a=%20b HTTP/1.1\r\nHost: y\r\n\r\n");
  auto response = connection.readResponse();
  ASSERT_TRUE(response.has_value());
  auto body = boost::json::parse(response->body).as_object();
  EXPECT_EQ(body["path"], "/api/v1/serverinfo");
  EXPECT_EQ(body["query"], "a=%20b");
  connection.sendRaw("GET https://x.example HTTP/1.1\r\nHost: y\r\n\r\n");
  response = connection.readResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(boost::json::parse(response->body).as_object()["path"], "/");
}

// Answers whose head cannot be written are replaced by a short error; the connection goes on.
TEST_F(ServerTest, AnswerWithAnUnwritableHeadIsReplaced) {
  const std::pair<std::string, int> cases[] = {
      {"/long-location", 414}, {"/long-field", 400},  {"/split-field", 400},
      {"/bad-status", 500},    {"/throw-other", 500}, {"/throw-on-io-thread", 500},
  };
  HttpConnection connection(port);
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    auto response = connection.request("GET", path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, status);
    EXPECT_FALSE(response->headers.has("Set-Cookie"));
    EXPECT_FALSE(response->headers.has("X-Echo"));
    EXPECT_FALSE(response->headers.has("Location"));
  }
  EXPECT_EQ(connection.request("GET", "/alive")->status, 200);
}

TEST_F(ServerTest, Http10KeepAliveIsAnswered) {
  HttpConnection connection(port);
  connection.sendRaw("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto first = connection.readResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->headers.value("Connection"), "keep-alive");
  connection.sendRaw("GET /two HTTP/1.0\r\n\r\n");
  auto second = connection.readResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->headers.value("Connection"), "keep-alive");
  EXPECT_TRUE(connection.closedByServer());
}

// Connections accepted just before the stop, whose coroutines may never have run, are
// closed while their I/O contexts still exist.
TEST_F(ServerTest, StopsWithConnectionsJustAccepted) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<HttpConnection>(port));
    server->stop(std::chrono::milliseconds(0));
    server = std::make_unique<Server>(ServerOptions{"0"},
                                      [](Request&) -> Dispatch { return throwOkMessage("quick"); });
    ASSERT_TRUE(server->start().ok());
    port = server->boundPort();
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheBody) {
  HttpConnection connection(port);
  connection.sendRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = connection.readResponse();
  connection.sendRaw("data");
  auto response = interim;
  if (response && response->status == 100) response = connection.readResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(boost::json::parse(response->body).as_object()["body"], "data");
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldOtherConnectionsAndFinishesOnStop) {
  auto slow =
      std::async(std::launch::async, [&] { return testing::httpRequest(port, "GET", "/slow"); });
  slowStarted.wait();
  EXPECT_EQ(testing::httpRequest(port, "GET", "/fast").status, 200);
  std::thread stopper([&] { server->stop(std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  releaseSlow.set_value();
  auto answer = slow.get();
  stopper.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"message":"slow"})");
}

// A connection waiting for its next request is closed an idle timeout after its last answer
// (or its opening), and the head of a request must be in within the same time; one in use
// stays open however long it lasts.
TEST(ServerIdleTest, IdleConnectionsCloseAndBusyOnesStay) {
  ServerOptions options;
  options.port = "0";
  options.idleTimeout = std::chrono::seconds(1);
  Server server(options, [](Request&) -> Dispatch { return throwOkMessage("quick"); });
  ASSERT_TRUE(server.start().ok());
  const std::string request = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    int answeredFirst;   // requests answered before the connection falls silent
    std::string silent;  // sent last, then nothing
  } cases[] = {
      {"silent from the start", 0, ""},
      {"silent after an answer", 1, ""},
      {"silent after three answers", 3, ""},
      {"stops inside a head", 0, "GET /quick HTTP/1.1\r\nHost: x\r\n"},
      {"stops inside the second head", 1, "GET /qu"},
  };
  for (const auto& c : cases) {
    HttpConnection connection(server.boundPort());
    for (int i = 0; i < c.answeredFirst; ++i) {
      connection.sendRaw(request);
      auto answer = connection.readResponse();
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_EQ(answer->status, 200) << c.name;
    }
    if (!c.silent.empty()) connection.sendRaw(c.silent);
    EXPECT_FALSE(connection.readResponse().has_value()) << c.name;
    EXPECT_TRUE(connection.closedByServer()) << c.name;
  }

  // Requests a fifth of the timeout apart, for two and a half timeouts.
  HttpConnection busy(server.boundPort());
  for (int i = 0; i < 12; ++i) {
    busy.sendRaw(request);
    auto answer = busy.readResponse();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  server.stop(std::chrono::seconds(5));
}

// A reader that takes each piece of a file answer well within the timeout, but at a quarter
// of the minimum rate, is cut off once it falls behind, after the first timeout; one that
// reads as fast as it can gets the whole file.
TEST(ServerWriteRateTest, SlowReaderOfAFileIsCutOnceItFallsBehindTheMinimumRate) {
  constexpr std::uint64_t kSize = 24 << 20;
  constexpr std::uint64_t kRate = 8 << 20;
  int descriptor = ::memfd_create("answer", 0);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::ftruncate(descriptor, kSize), 0);
  auto file = std::make_shared<const OpenFile>(descriptor);
  ServerOptions options;
  options.port = "0";
  // Long enough for a piece to go at the slow reader's pace (the kernel wakes a writer only
  // once a good part of the send buffer is free).
  options.idleTimeout = std::chrono::seconds(2);
  options.minimumWriteRate = kRate;
  Server server(options, [file](Request&) -> Dispatch {
    Response response;
    response.file = FileBody{file, 0, kSize};
    return response;
  });
  ASSERT_TRUE(server.start().ok());

  // The bytes of the body a reader got, reading `perSecond` bytes a second (0: at once) from
  // a small receive buffer, until the server ended the connection or the body was all there.
  auto readAt = [&](std::uint64_t perSecond) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 << 10;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.boundPort());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    constexpr size_t kPiece = 16 << 10;
    const auto pause =
        std::chrono::microseconds(perSecond == 0 ? 0 : 1'000'000 * kPiece / perSecond);
    std::vector<char> piece(kPiece);
    std::string head;
    std::uint64_t received = 0;
    for (;;) {
      ssize_t got = ::recv(socket, piece.data(), piece.size(), 0);
      if (got <= 0) break;
      std::string_view bytes(piece.data(), static_cast<size_t>(got));
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(bytes);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bytes = std::string_view(head).substr(end + 4);
      }
      received += bytes.size();
      if (received >= kSize) break;
      std::this_thread::sleep_for(pause);
    }
    ::close(socket);
    return received;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_LT(readAt(kRate / 4), kSize);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_EQ(readAt(0), kSize);
  server.stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tunelark::http
