// Requests that wait on their I/O thread without blocking it (a Deferred dispatch).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "http/responses.h"
#include "http/server.h"
#include "support/http_client.h"

namespace tunelark::http {
namespace {

using testing::HttpConnection;

// One I/O thread, so that every waiting request shares the thread the others need.
// "/wait" waits until a "/release" resumes every waiting request; "/drop" drops its resume;
// "/fallback" resumes with work for the handler pool; "/quick" answers at once.
class ServerWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = "0";
    options.ioThreads = 1;
    server_ = std::make_unique<Server>(options, [this](Request& request) -> Dispatch {
      if (request.path == "/quick") return throwOkMessage("quick");
      std::string path = request.path;
      return Deferred{[this, path](EventLoop& loop, Resume resume) { start(path, loop, resume); }};
    });
    ASSERT_TRUE(server_->start().ok());
    port_ = server_->boundPort();
  }
  void TearDown() override {
    if (!stopped_) server_->stop(std::chrono::seconds(5));
  }

  void start(const std::string& path, EventLoop& loop, const Resume& resume) {
    std::lock_guard lock(mutex_);
    if (!endRegistered_) {
      // What still waits when the loop ends is let go there, while the loop's context lives.
      endRegistered_ = true;
      loop.atEnd([this] {
        std::lock_guard endLock(mutex_);
        waiting_.clear();
      });
    }
    if (path == "/wait") {
      waiting_.push_back(resume);
    } else if (path == "/release") {
      for (auto& waiting : waiting_) waiting(throwOkMessage("released"));
      waiting_.clear();
      resume(throwOkMessage("done"));
    } else if (path == "/fallback") {
      resume(Work([] { return throwOkMessage("from the pool"); }));
    } else if (path == "/count") {
      resume(throwOkMessage(std::to_string(waiting_.size())));
    }
    // "/drop": the resume is dropped unrun.
  }

  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<Resume> waiting_;  // guarded by mutex_
  bool endRegistered_ = false;   // guarded by mutex_
  bool stopped_ = false;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST_F(ServerWaitTest, ManyWaitingRequestsOnOneThreadLeaveItFreeAndAreAllAnswered) {
  constexpr int kWaiting = 300;
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < kWaiting; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(port_));
    connections.back()->sendRaw(get("/wait"));
  }
  // Every one is waiting, and the thread still answers others meanwhile.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto counted = testing::httpRequest(port_, "GET", "/count");
    if (counted.body == R"({"message":")" + std::to_string(kWaiting) + R"("})") break;
  }
  EXPECT_EQ(testing::httpRequest(port_, "GET", "/quick").body, R"({"message":"quick"})");
  EXPECT_EQ(testing::httpRequest(port_, "GET", "/fallback").body, R"({"message":"from the pool"})");

  EXPECT_EQ(testing::httpRequest(port_, "GET", "/release").body, R"({"message":"done"})");
  for (auto& connection : connections) {
    auto answer = connection->readResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, R"({"message":"released"})");
    // The connection is kept alive for its next request.
    auto next = connection->request("GET", "/quick");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, R"({"message":"quick"})");
  }
}

// The peer goes away while its request waits: the late answer finds the connection gone.
TEST_F(ServerWaitTest, APeerThatLeavesWhileItsRequestWaitsEndsOnlyItsConnection) {
  {
    HttpConnection leaving(port_);
    leaving.sendRaw(get("/wait"));
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (testing::httpRequest(port_, "GET", "/count").body == R"({"message":"1"})") break;
    }
  }
  EXPECT_EQ(testing::httpRequest(port_, "GET", "/release").body, R"({"message":"done"})");
  EXPECT_EQ(testing::httpRequest(port_, "GET", "/quick").body, R"({"message":"quick"})");
}

TEST_F(ServerWaitTest, AWaitThatDropsItsResumeIsAnswered500) {
  HttpConnection connection(port_);
  auto answer = connection.request("GET", "/drop");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "Internal Server Error\n");
  EXPECT_EQ(testing::httpRequest(port_, "GET", "/quick").body, R"({"message":"quick"})");
}

// A stop with requests still waiting lets them go at the loop's end, and the server's end
// closes their connections, without touching freed memory (the address sanitizer watches).
TEST_F(ServerWaitTest, StopsWithRequestsStillWaiting) {
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < 20; ++i) {
    connections.push_back(std::make_unique<HttpConnection>(port_));
    connections.back()->sendRaw(get("/wait"));
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (testing::httpRequest(port_, "GET", "/count").body == R"({"message":"20"})") break;
  }
  server_->stop(std::chrono::milliseconds(100));
  stopped_ = true;
  server_.reset();
  for (auto& connection : connections) EXPECT_TRUE(connection->closedByServer());
}

}  // namespace
}  // namespace tunelark::http
