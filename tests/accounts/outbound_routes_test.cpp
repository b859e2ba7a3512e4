// Requests that wait on outside services, on the real binary: a name server that never
// answers (registration's MX look-up) and a Subsonic server that accepts and never answers
// (the Navidrome link). However many such requests come, only a bounded number wait, a client
// gets only its share, and the rest are refused at once; requests that need nothing from
// outside are answered meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;

// The service runs 32 handler threads here: 8 places for outside waits, 2 for one client.
constexpr int kPlaces = 8;
constexpr int kShare = 2;

// A UDP port on loopback that takes queries and never answers them.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentNameServer() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

http::Headers forwardedFor(const std::string& client, const std::string& bearer = "") {
  http::Headers headers;
  if (!client.empty()) headers.add("X-Forwarded-For", client);
  if (!bearer.empty()) headers.add("Authorization", "Bearer " + bearer);
  return headers;
}

// Sends every request at once, each on its own connection, and counts the 429 answers.
int refusedOf(unsigned short port, const std::string& path, const std::string& body,
              const std::vector<http::Headers>& senders) {
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (const auto& headers : senders) {
    threads.emplace_back([&, headers] {
      auto answer = httpRequest(port, "POST", path, body, headers);
      if (answer.status == 429) {
        EXPECT_EQ(answer.body, R"({"message":"Too many requests"})");
        ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return refused.load();
}

class OutboundRoutesTest : public ::testing::Test {
 protected:
  void start() {
    auto settings = sandbox.settings();
    settings["DNS_RESOLVER"] = nameServer.address();
    // Loopback is a trusted proxy here, so X-Forwarded-For names a client of its own.
    settings["REVERSE_PROXIES"] = "127.0.0.1";
    sandbox.writeDotenv(settings);
    service = std::make_unique<ServiceProcess>(sandbox.directory(), Environment{});
    ASSERT_TRUE(service->waitUntilServing(sandbox.port())) << service->standardError();
  }
  void TearDown() override {
    if (service) {
      service->signal(SIGTERM);
      EXPECT_EQ(service->wait(30s), 0) << service->standardError();
    }
  }

  SilentNameServer nameServer;
  ServiceSandbox sandbox;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(OutboundRoutesTest, RegistrationsWaitingOnASilentNameServerAreBounded) {
  start();
  // One client from many connections, and many clients, more than there are handler threads.
  std::vector<http::Headers> oneClient(12, forwardedFor("192.0.2.1"));
  std::vector<http::Headers> manyClients;
  for (int i = 1; i <= 40; ++i)
    manyClients.push_back(forwardedFor("198.51.100." + std::to_string(i)));
  const std::string body = R"({"username":"someone","email":"a@mail.test","password":"password1"})";

  std::atomic<int> oneClientRefused{0};
  std::thread first(
      [&] { oneClientRefused = refusedOf(sandbox.port(), "/api/v1/register", body, oneClient); });
  int manyRefused = refusedOf(sandbox.port(), "/api/v1/register", body, manyClients);
  first.join();
  EXPECT_GE(oneClientRefused.load(), 12 - kShare);
  EXPECT_GE(oneClientRefused.load() + manyRefused, 12 + 40 - kPlaces);
  // The silent name server made every admitted registration fail its address check.
  EXPECT_EQ(httpRequest(sandbox.port(), "GET", "/api/v1/serverinfo").body,
            R"({"version":"0.1.0","registration_enabled":"1"})");
  EXPECT_EQ(*store::getDbCount(sandbox.database().db(), "SELECT COUNT(*) FROM users"), 0);
}

TEST_F(OutboundRoutesTest, NavidromeLinksWaitingOnASilentServerAreBounded) {
  auto subsonic = std::make_unique<FakeHttpServer>();
  subsonic->route("GET", "/rest/ping.view", ScriptedResponse{200, {}, "", true});
  start();
  unsigned short port = sandbox.port();
  ASSERT_EQ(httpRequest(port, "POST", "/api/v1/register",
                        R"({"username":"alice","password":"password1"})")
                .body,
            R"({"message":"User created succesfully. You may now login"})");
  auto login =
      httpRequest(port, "POST", "/api/v1/login", R"({"username":"alice","password":"password1"})");
  std::string token(boost::json::parse(login.body).as_object().at("token").as_string());
  const std::string body = R"({"url":")" + subsonic->url() + R"(","username":"u","password":"p"})";

  // The first ones stay waiting on the server until it goes away, so the counts are exact.
  std::vector<std::thread> waiting;
  std::atomic<int> refused{0};
  auto send = [&](const std::string& client) {
    waiting.emplace_back([&, client] {
      auto answer =
          httpRequest(port, "POST", "/api/v1/user/navidrome", body, forwardedFor(client, token));
      if (answer.status == 429) ++refused;
    });
  };
  for (int i = 0; i < 6; ++i) send("192.0.2.1");
  for (int i = 1; i <= 10; ++i) send("198.51.100." + std::to_string(i));
  while (static_cast<int>(subsonic->requestsTo("/rest/ping.view").size()) + refused.load() < 16) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(subsonic->requestsTo("/rest/ping.view").size(), static_cast<size_t>(kPlaces));
  EXPECT_EQ(refused.load(), 16 - kPlaces);
  // Requests that need nothing from outside are answered while the links wait.
  EXPECT_EQ(httpRequest(port, "GET", "/api/v1/serverinfo").status, 200);
  EXPECT_EQ(httpRequest(port, "GET", "/api/v1/user", "", forwardedFor("", token)).status, 200);
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/v1/user/navidrome", body, forwardedFor("203.0.113.1", token))
          .status,
      429);

  subsonic.reset();  // the waiting links fail now
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(refused.load(), 16 - kPlaces);
  // With the places free again, a link is tried again.
  FakeHttpServer answering;
  answering.route("GET", "/rest/ping.view",
                  jsonResponse(R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})"));
  const std::string good = R"({"url":")" + answering.url() + R"(","username":"u","password":"p"})";
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/v1/user/navidrome", good, forwardedFor("192.0.2.1", token))
          .status,
      200);
  EXPECT_EQ(answering.requestsTo("/rest/ping.view").size(), 1u);
}

}  // namespace
}  // namespace tunelark::testing
