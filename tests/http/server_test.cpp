#include "http/server.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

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

}  // namespace
}  // namespace tunelark::http
