// The real binary against hostile clients: heads and answers past the limits of the HTTP
// library, absolute-form targets, large files read slowly, and the descriptor limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole body of /api/v1/serverinfo. The tests compare against it to show that the service
// still answers normally after the hostile part.
constexpr std::string_view kServerInfo = R"({"version":"0.1.0","registration_enabled":"1"})";

// Builds a complete request head without a body. Each entry in fields must bring its own \r\n,
// because the blank line that ends the head is added right after them.
std::string head(std::string_view requestLine, std::string_view fields = "") {
  return std::string(requestLine) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
}

// The service's resident memory in bytes, from /proc.
size_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   2048 kB", substr(6) cuts the label, stoul skips the blanks and stops before
    // "kB", and 2048 * 1024 gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  // Also the result when the process is gone, since a file that cannot be opened yields no lines.
  return 0;
}

class HostileClientsTest : public ::testing::Test {
 protected:
  // The launcher is a command put in front of the service, such as prlimit with its options. Files
  // a test wants served are written before this call.
  void start(const std::vector<std::string>& launcher = {}) {
    // The settings must be on disk before the process is launched in that directory.
    sandbox_.writeDotenv(sandbox_.settings());
    service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{},
                                                std::vector<std::string>{}, launcher);
    ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
  }
  void TearDown() override {
    // A test that never called start() has no process to stop.
    if (!service_) return;
    service_->signal(SIGTERM);
    // Each test that started the service also checks an orderly end: SIGTERM must lead to exit
    // status 0 within 60 seconds.
    EXPECT_EQ(service_->wait(60s), 0) << service_->standardError();
    // "terminate called" is what the C++ runtime prints for an uncaught exception. Sanitizer
    // reports are searched for separately, because some of them leave the exit status at 0.
    EXPECT_EQ(service_->standardError().find("terminate called"), std::string::npos);
    EXPECT_EQ(service_->standardError().find("Sanitizer"), std::string::npos)
        << service_->standardError();
  }

  // Declared before service_, so it is destroyed after it and the process object never outlives
  // its sandbox.
  ServiceSandbox sandbox_;
  std::unique_ptr<ServiceProcess> service_;
};

struct HostileCase {
  std::string name;
  // Sent as they are, so a row can break the syntax or hold more than one request.
  std::string bytes;
  int status;
  bool closes;                // the server ends the connection after the answer
  std::string location = "";  // checked for 301
  std::string body = "";      // checked when not empty
};

// Each request on a new connection; every one is answered, and a connection that stays open
// still serves.
TEST_F(HostileClientsTest, EveryHostileHeadIsAnsweredAndTheServiceStaysUp) {
  start();
  // 66000 is just over 64 KiB (65536), so one target alone passes that size. The 40000 letters of
  // names stay below it, but two such fields joined pass it.
  const std::string letters(66000, 'a');
  const std::string names(40000, 'n');
  // The folder row has a target of 65533 bytes ("/img?" and 65528 letters): short enough to be
  // taken in, while the redirect built from it is too long for a field, hence 414 on a connection
  // that stays open. The transfer coding row sends a second head right behind the first and
  // expects one 400, then the close.
  const HostileCase cases[] = {
      {"long Cookie on /", head("GET /", "Cookie: a=" + std::string(70000, 'c') + "\r\n"), 431,
       true},
      {"long header name", head("GET /", std::string(70000, 'n') + ": x\r\n"), 431, true},
      {"long path after //", head("GET //" + letters), 414, true},
      {"strict-slash redirect of a long query", head("GET /api/v1/stats/?" + letters), 414, true},
      {"folder redirect that outgrows the longest field",
       head("GET /img?" + std::string(65528, 'q')), 414, false},
      {"joined Access-Control-Request-Headers",
       "OPTIONS /api/v1/login HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
           names + "\r\nAccess-Control-Request-Headers: " + names + "\r\n\r\n",
       400, false},
      {"absolute-form target", head("GET http://x/api/v1/serverinfo"), 200, false, "",
       std::string(kServerInfo)},
      {"absolute-form target with an unclean path", head("GET http://x//api/v1/serverinfo?a=b"),
       301, false, "/api/v1/serverinfo?a=b"},
      {"transfer coding not chunked",
       head("POST /api/v1/login", "Transfer-Encoding: chunked, gzip\r\n") +
           head("GET /api/v1/serverinfo"),
       400, true},
      {"no Host", "GET /api/v1/serverinfo HTTP/1.1\r\n\r\n", 400, true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(sandbox_.port());
    ASSERT_TRUE(connection.connected());
    connection.sendRaw(c.bytes);
    auto response = connection.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(response->headers.value("Location"), c.location);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    if (c.closes) {
      EXPECT_TRUE(connection.closedByServer());
    } else {
      // A second request on the same connection shows that the refused one was read to its end and
      // left no bytes behind.
      auto next = connection.request("GET", "/api/v1/serverinfo");
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, kServerInfo);
    }
  }
}

TEST_F(HostileClientsTest, LargeFilesAreWrittenWholeAndInRanges) {
  std::string content(5 << 20, '\0');
  // A fixed seed gives the same bytes on each run, and random content makes a lost, repeated or
  // swapped piece show up in the comparison.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service starts.
  std::ofstream(fs::path(sandbox_.directory()) / "data/img/big.bin", std::ios::binary) << content;
  start();

  HttpConnection connection(sandbox_.port());
  auto whole = connection.request("GET", "/img/big.bin");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers.value("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(whole->body == content);
  http::Headers range;
  // Both ends of a byte range are included: 1999999 - 1000000 + 1 is 1000000 bytes, the length cut
  // out of content below.
  range.add("Range", "bytes=1000000-1999999");
  auto part = connection.request("GET", "/img/big.bin", "", range);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.value("Content-Range"),
            "bytes 1000000-1999999/" + std::to_string(content.size()));
  EXPECT_TRUE(part->body == content.substr(1000000, 1000000));
  // HEAD must announce the full length but send no body; stray body bytes would spoil the next
  // answer on this connection.
  auto onlyHead = connection.request("HEAD", "/img/big.bin");
  ASSERT_TRUE(onlyHead.has_value());
  EXPECT_EQ(onlyHead->headers.value("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(connection.request("GET", "/api/v1/serverinfo")->body, kServerInfo);
}

// Clients that ask for a large file and read only the head: each connection holds one
// bounded piece of the file, not the file.
TEST_F(HostileClientsTest, SlowReadersOfALargeFileHoldBoundedMemory) {
  std::ofstream(fs::path(sandbox_.directory()) / "data/img/big.bin", std::ios::binary)
      << std::string(5 << 20, 'b');
  start();
  // Measured once the service is up, so the cost of starting is not counted as growth.
  size_t before = residentBytes(service_->pid());
  constexpr int kReaders = 50;
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<HttpConnection>(sandbox_.port()));
    // All requests go out before any head is read, so the 50 answers are under way together.
    readers.back()->sendRaw(head("GET /img/big.bin"));
  }
  for (auto& reader : readers) {
    // The head arrives once the file is being written; the body is left unread.
    ASSERT_TRUE(reader->readHead());
  }
  // The readers are still in scope and connected here, so whatever the service holds for them is
  // included.
  size_t after = residentBytes(service_->pid());
  // Holding whole files would cost 50 * 5 = 250 MiB; the limit of 100 MiB leaves 2 MiB for each
  // reader. The subtraction in the message is reached just on failure, when after is the larger.
  EXPECT_LT(after, before + (100u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
}

// Reads the limit of a running process from /proc; -1 means that the line was not found.
int openFileLimit(int pid, bool hard) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" is 14 characters long; after it come the soft and then the hard limit, as
    // in "256 2048 files".
    std::istringstream fields(line.substr(14));
    int soft = 0, hardLimit = 0;
    fields >> soft >> hardLimit;
    return hard ? hardLimit : soft;
  }
  return -1;
}

TEST_F(HostileClientsTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
  start({"prlimit", "--nofile=256:2048"});
  EXPECT_EQ(openFileLimit(service_->pid(), false), 2048);
}

// At the limit the acceptor waits and takes connections again once descriptors are free.
TEST_F(HostileClientsTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  // A single number sets both the soft and the hard limit to 200, so raising the soft one gains
  // nothing.
  start({"prlimit", "--nofile=200"});
  std::vector<std::unique_ptr<HttpConnection>> idle;
  // 400 connections are twice the limit. They still connect, because the kernel completes the
  // handshake and queues them before the service accepts them.
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(sandbox_.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  HttpConnection waiting(sandbox_.port());
  ASSERT_TRUE(waiting.connected());
  // Sent while descriptors are used up. Clearing idle then closes the client ends, which lets the
  // service free its own, and this request must be answered without connecting again.
  waiting.sendRaw(head("GET /docs"));
  idle.clear();
  auto response = waiting.readResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(httpRequest(sandbox_.port(), "GET", "/api/v1/serverinfo").body, kServerInfo);
}

}  // namespace
}  // namespace tunelark::testing
