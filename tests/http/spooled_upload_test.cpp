// Bodies the server writes to a file as they arrive: limits, framings, slow and silent
// senders, many at once, a full disk, and the file's life.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "http/responses.h"
#include "http/server.h"
#include "http/spooled_body.h"
#include "support/http_client.h"

namespace tunelark::http {
namespace {

using namespace std::chrono_literals;
using testing::chunkedBody;
using testing::HttpConnection;
namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 256 << 10;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t filesIn(const fs::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// The server removes a body's file once the answer is written or the connection cut, a moment
// after the client sees either.
bool emptiesSoon(const fs::path& folder) {
  for (int i = 0; i < 1000; ++i) {
    if (filesIn(folder) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string uploadHead(std::string_view target, std::string_view fields) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
}

class SpooledUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tunelark-spool-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    startServer(5s);
  }
  void TearDown() override {
    server_->stop(5s);
    fs::remove_all(folder_);
  }

  void startServer(std::chrono::seconds idle) {
    if (server_) server_->stop(5s);
    ServerOptions options;
    options.port = "0";
    options.handlerThreads = 1;
    options.idleTimeout = idle;
    // The account is named by X-Account, else the connection is one of its own.
    options.spool.takes = [](const Request& header) -> std::optional<std::string> {
      if (!header.target.starts_with("/upload")) return std::nullopt;
      return std::string(header.headers.get("X-Account").value_or(header.remoteAddress));
    };
    options.clientOf = [](const Request& header) {
      return std::string(header.headers.value("X-Client"));
    };
    options.spool.folder = folder_ / "uploads";
    options.spool.limit = kLimit;
    options.spool.atOnce = 2;
    server_ = std::make_unique<Server>(options, [this](Request& request) -> Dispatch {
      return Work([this, &request] { return answer(request); });
    });
    ASSERT_TRUE(server_->start().ok());
    port_ = server_->boundPort();
  }

  Response answer(const Request& request) {
    boost::json::object echo;
    echo["memory"] = request.body.size();
    if (request.spooledBody) {
      const auto& path = request.spooledBody->path();
      struct stat info {};
      ::stat(path.c_str(), &info);
      echo["mode"] = info.st_mode & 0777;
      echo["size"] = request.spooledBody->size();
      echo["content"] = fileText(path);
      if (request.target == "/upload/keep") {
        kept_ = request.spooledBody->release();
      }
    }
    return jsonAnswer(echo);
  }

  boost::json::object post(std::string_view target, const std::string& body, int status = 200) {
    HttpConnection connection(port_);
    connection.sendRaw(
        uploadHead(target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    auto response = connection.readResponse();
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    EXPECT_EQ(response->status, status);
    if (status != 200) return {};
    return boost::json::parse(response->body).as_object();
  }

  fs::path folder_;
  fs::path kept_;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
};

TEST_F(SpooledUploadTest, BodiesUpToTheLimitArriveOnDiskAndAreRemovedAfterTheRequest) {
  struct stat folderInfo {};
  ASSERT_EQ(::stat((folder_ / "uploads").c_str(), &folderInfo), 0);
  EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);

  const std::string atLimit(kLimit, 'a');
  const std::string cases[] = {"x", "line one\nline two\n", atLimit, std::string(1, '\0')};
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.size());
    auto echo = post("/upload", body);
    EXPECT_EQ(echo["memory"].as_int64(), 0);
    EXPECT_EQ(echo["size"].as_int64(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(echo["mode"].as_int64(), 0600);
    EXPECT_TRUE(echo["content"].as_string() == body);
    EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
  }
  // Routes that do not spool keep their body in memory and their own limit.
  auto other = post("/other", "abc");
  EXPECT_EQ(other["memory"].as_int64(), 3);
  EXPECT_FALSE(other.contains("size"));
  post("/other", std::string((1 << 20) + 1, 'b'), 413);
}

TEST_F(SpooledUploadTest, HandlerThatTakesTheFileKeepsIt) {
  post("/upload/keep", "kept body");
  ASSERT_FALSE(kept_.empty());
  EXPECT_EQ(fileText(kept_), "kept body");
  fs::remove(kept_);
}

TEST_F(SpooledUploadTest, ChunkedBodiesAreSpooledAndCutPastTheLimit) {
  const std::string body(100000, 'c');
  {
    HttpConnection connection(port_);
    connection.sendRaw(uploadHead("/upload", "Transfer-Encoding: chunked\r\n") +
                       chunkedBody(body, 4093));
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    auto echo = boost::json::parse(response->body).as_object();
    EXPECT_TRUE(echo["content"].as_string() == body);
  }
  {
    HttpConnection connection(port_);
    connection.sendRaw(uploadHead("/upload", "Transfer-Encoding: chunked\r\n") +
                       chunkedBody(std::string(kLimit + 1, 'd'), 65536));
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(connection.closedByServer());
  }
  EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
}

struct RefusedCase {
  std::string name;
  std::string bytes;
  int status;
};

// Every refusal closes the connection and leaves no file behind.
TEST_F(SpooledUploadTest, HostileFramingsAreRefused) {
  const RefusedCase cases[] = {
      {"length just past the limit",
       uploadHead("/upload", "Content-Length: " + std::to_string(kLimit + 1) + "\r\n"), 413},
      {"length of 2^63", uploadHead("/upload", "Content-Length: 9223372036854775808\r\n"), 413},
      {"length past 64 bits", uploadHead("/upload", "Content-Length: 99999999999999999999999\r\n"),
       400},
      {"negative length", uploadHead("/upload", "Content-Length: -5\r\n"), 400},
      {"garbage length", uploadHead("/upload", "Content-Length: 12abc\r\n"), 400},
      {"two lengths", uploadHead("/upload", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd",
       400},
      {"chunk size past 64 bits",
       uploadHead("/upload", "Transfer-Encoding: chunked\r\n") + "10000000000000000\r\nx\r\n", 400},
      {"chunk size past the limit",
       uploadHead("/upload", "Transfer-Encoding: chunked\r\n") + "fffffffffffffff\r\nx\r\n", 413},
      {"chunk size not hex",
       uploadHead("/upload", "Transfer-Encoding: chunked\r\n") + "zz\r\nx\r\n", 400},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port_);
    connection.sendRaw(c.bytes);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
  }
}

// The body is read on the I/O thread: while it has not come, the one handler thread serves
// others, and a body that stops is cut by the idle timeout with its file removed.
TEST_F(SpooledUploadTest, SenderThatStopsMidBodyHoldsNoHandlerAndLeavesNoFile) {
  startServer(1s);
  HttpConnection stalled(port_);
  stalled.sendRaw(uploadHead("/upload", "Content-Length: 1000\r\n") + std::string(400, 's'));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post("/other", "q")["memory"].as_int64(), 1);
  }
  EXPECT_EQ(filesIn(folder_ / "uploads"), 1u);
  EXPECT_FALSE(stalled.readResponse().has_value());
  EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
}

// Two bytes a second: the other requests are answered meanwhile, and the sender is cut once
// it falls below the minimum rate, after the first idle timeout.
TEST_F(SpooledUploadTest, TrickleIsCutWhileOthersAreServed) {
  startServer(2s);
  HttpConnection trickle(port_);
  trickle.sendRaw(uploadHead("/upload", "Content-Length: 1000\r\n"));
  std::atomic<bool> cut{false};
  std::thread sender([&] {
    for (int i = 0; i < 30 && !cut; ++i) {
      trickle.sendRaw("ab");
      std::this_thread::sleep_for(1s);
    }
  });
  EXPECT_EQ(post("/other", "q")["memory"].as_int64(), 1);
  EXPECT_EQ(post("/upload", "beside")["content"].as_string(), "beside");
  EXPECT_FALSE(trickle.readResponse().has_value());
  cut = true;
  sender.join();
  EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
}

TEST_F(SpooledUploadTest, UploadsBeyondThoseAtOnceAreAnswered503) {
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<HttpConnection>(port_));
    open.back()->sendRaw(uploadHead("/upload", "Content-Length: 10\r\n") + "12345");
  }
  // Both bodies have begun once their files exist.
  for (int i = 0; i < 100 && filesIn(folder_ / "uploads") < 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(filesIn(folder_ / "uploads"), 2u);
  {
    // Refused while its body still comes: the answer reaches the client all the same.
    HttpConnection third(port_);
    third.sendRaw(uploadHead("/upload", "Content-Length: " + std::to_string(kLimit) + "\r\n") +
                  std::string(kLimit, 't'));
    auto refused = third.readResponse();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->headers.value("Retry-After"), "60");
    EXPECT_EQ(refused->body, "Too many uploads at once; try again in a minute\n");
    EXPECT_TRUE(third.closedByServer());
  }
  EXPECT_EQ(post("/other", "q")["memory"].as_int64(), 1);
  for (auto& connection : open) {
    connection->sendRaw("67890");
    auto response = connection->readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(boost::json::parse(response->body).as_object()["content"], "1234567890");
  }
  EXPECT_EQ(post("/upload", "after")["content"].as_string(), "after");
}

TEST_F(SpooledUploadTest, ExpectContinueGetsTheSpooledBody) {
  HttpConnection connection(port_);
  connection.sendRaw(uploadHead("/upload", "Content-Length: 4\r\nExpect: 100-continue\r\n"));
  auto interim = connection.readResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  connection.sendRaw("data");
  auto response = connection.readResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(boost::json::parse(response->body).as_object()["content"], "data");
}

// A file-size limit fails writes as a full disk does (and SIGXFSZ, ignored here as by the
// service, would otherwise end the process).
TEST_F(SpooledUploadTest, FullDiskIsAnswered507AndThePartialFileRemoved) {
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  HttpConnection connection(port_);
  connection.sendRaw(uploadHead("/upload", "Content-Length: 200000\r\n") +
                     std::string(200000, 'f'));
  auto response = connection.readResponse();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 507);
  EXPECT_EQ(response->body, "Insufficient Storage: the server has no room for the upload\n");
  EXPECT_TRUE(connection.closedByServer());
  EXPECT_TRUE(emptiesSoon(folder_ / "uploads"));
}

}  // namespace
}  // namespace tunelark::http
