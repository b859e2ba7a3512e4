// Start-up and shutdown of the real binary: messages, exit statuses, .env handling.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;

const char* kLogLine = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

bool isOnlyLogLine(const std::string& text, const std::string& message) {
  return RE2::FullMatch(text, std::string(kLogLine) + RE2::QuoteMeta(message) + "\n");
}

TEST(StartupTest, StartsServesAndStopsInOrder) {
  ServiceSandbox sandbox;
  Environment env = sandbox.settings();
  sandbox.writeDotenv("# written by the test\n\n" + [&] {
    std::string text;
    for (const auto& [name, value] : env) text += name + "=" + value + "\n";
    return text;
  }());

  {
    ServiceProcess service(sandbox.directory(), {});
    ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
    EXPECT_EQ(service.standardOutput(),
              "Starting tunelark\nChecking database migrations\nDatabase migrations complete\n"
              "Redis connected\nRunning in DevMode. No background workers running\n"
              "Tunelark listening on port " +
                  std::to_string(sandbox.port()) + "\n");

    HttpConnection connection(sandbox.port());
    for (int i = 0; i < 30; ++i) {
      auto info = connection.request("GET", "/api/v1/serverinfo");
      ASSERT_TRUE(info.has_value());
      ASSERT_EQ(info->status, 200) << "serverinfo is never limited";
      EXPECT_EQ(info->body, R"({"version":"0.1.0","registration_enabled":"1"})");
      EXPECT_EQ(info->headers.value("Content-Type"), "text/plain; charset=utf-8");
    }
    auto page = connection.request("GET", "/profile/alice");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers.value("Content-Type"), "text/html; charset=utf-8");
    auto image = connection.request("GET", "/img/0b6f0a9e-1111-4c3e-9d7a-1e1e1e1e1e1e_full.jpg");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->headers.value("Content-Type"), "image/jpeg");
    EXPECT_EQ(connection.request("GET", "/docs")->headers.value("Location"), "/docs/");

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(30s), 0) << service.standardError();
  }
  {
    ServiceProcess service(sandbox.directory(), {});
    ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
    EXPECT_NE(service.standardOutput().find("Database already up to date\n"), std::string::npos);
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(30s), 0);
  }
}

TEST(StartupTest, EnvironmentWinsOverDotenv) {
  ServiceSandbox sandbox;
  Environment file = sandbox.settings();
  file["JWT_EXPIRY"] = "abc";
  file["DEV_MODE"] = "false";
  sandbox.writeDotenv(file);
  ServiceProcess service(sandbox.directory(), {{"JWT_EXPIRY", "3600"}, {"DEV_MODE", "TRUE"}});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  EXPECT_NE(service.standardOutput().find("Running in DevMode"), std::string::npos);
}

TEST(StartupTest, DotenvIsRequiredEvenWhenEverythingIsSet) {
  ServiceSandbox sandbox;
  auto exit = runUntilExit(sandbox.directory(), sandbox.settings());
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.out, "Starting tunelark\n");
  EXPECT_TRUE(isOnlyLogLine(exit.err, "Error loading .env file")) << exit.err;

  sandbox.writeDotenv("NOT A VALID LINE\n");
  exit = runUntilExit(sandbox.directory(), sandbox.settings());
  EXPECT_EQ(exit.status, 1);
  EXPECT_TRUE(isOnlyLogLine(exit.err, "Error loading .env file")) << exit.err;
}

TEST(StartupTest, SettingFailuresAbortBeforeTheDatabase) {
  struct Case {
    Environment changes;
    std::string message;
  };
  const Case cases[] = {
      {{{"JWT_SECRET", ""}}, "JWT_SECRET required in .env"},
      {{{"JWT_EXPIRY", "abc"}}, "Invalid JWT_EXPIRY value"},
      {{{"REFRESH_EXPIRY", "nan"}}, "Invalid REFRESH_EXPIRY value"},
      {{{"DATA_DIRECTORY", ""}, {"FRONTEND_DIRECTORY", ""}}, "DATA_DIRECTORY required in .env"},
      {{{"API_DOCS_DIRECTORY", ""}}, "API_DOCS_DIRECTORY required in .env"},
  };
  ServiceSandbox sandbox;
  for (const auto& c : cases) {
    Environment env = sandbox.settings();
    for (const auto& [name, value] : c.changes) env[name] = value;
    sandbox.writeDotenv(env);
    auto exit = runUntilExit(sandbox.directory(), {});
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.out, "Starting tunelark\n") << c.message;
    EXPECT_TRUE(isOnlyLogLine(exit.err, c.message)) << exit.err;
  }
}

TEST(StartupTest, ThePlaceholderSecretOfTheExampleSettingsEndsTheStart) {
  ServiceSandbox sandbox;
  for (const char* secret : {"CHANGE", "9f2c4e6a8b1d3f5a7c9e1b3d5f7a9c1"}) {
    Environment env = sandbox.settings();
    env["JWT_SECRET"] = secret;
    sandbox.writeDotenv(env);
    auto exit = runUntilExit(sandbox.directory(), {});
    EXPECT_EQ(exit.status, 2) << secret;
    EXPECT_EQ(exit.out, "Starting tunelark\n") << secret;
    EXPECT_TRUE(RE2::FullMatch(exit.err, std::string(kLogLine) +
                                             "JWT_SECRET is (a placeholder|shorter than 32 "
                                             "bytes): .*\"tunelark admin reseal\".*\n"))
        << exit.err;
  }
}

TEST(StartupTest, UnreachableServersEndTheStart) {
  ServiceSandbox sandbox;
  unsigned short closed = freePort();
  Environment env = sandbox.settings();
  env["MYSQL_HOST"] = "127.0.0.1:" + std::to_string(closed);
  sandbox.writeDotenv(env);
  auto exit = runUntilExit(sandbox.directory(), {});
  EXPECT_NE(exit.status, 0);
  EXPECT_EQ(exit.out, "Starting tunelark\n");
  EXPECT_NE(exit.err.find("Can't connect"), std::string::npos) << exit.err;

  env = sandbox.settings();
  env["REDIS_PORT"] = std::to_string(closed);
  sandbox.writeDotenv(env);
  exit = runUntilExit(sandbox.directory(), {});
  EXPECT_NE(exit.status, 0);
  EXPECT_EQ(exit.out,
            "Starting tunelark\nChecking database migrations\n"
            "Database migrations complete\n");
  EXPECT_FALSE(exit.err.empty());
}

TEST(StartupTest, DirtyDatabaseRefusesToStart) {
  ServiceSandbox sandbox(/*migrate=*/true);
  ASSERT_TRUE(sandbox.database().db().query("UPDATE `schema_migrations` SET `dirty` = 1").ok());
  sandbox.writeDotenv(sandbox.settings());
  auto exit = runUntilExit(sandbox.directory(), {});
  EXPECT_NE(exit.status, 0);
  EXPECT_NE(exit.err.find("Error running DB Migrations"), std::string::npos) << exit.err;
}

TEST(StartupTest, PortInUseIsAFatalLogLine) {
  ServiceSandbox sandbox(/*migrate=*/true);
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(sandbox.port());
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(blocker, 1);
  sandbox.writeDotenv(sandbox.settings());
  auto exit = runUntilExit(sandbox.directory(), {});
  ::close(blocker);
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(exit.out.find("Tunelark listening on port"), std::string::npos);
  EXPECT_TRUE(
      RE2::PartialMatch(exit.err, std::string(kLogLine) + "listen tcp :\\d+: bind: .*in use"))
      << exit.err;
}

}  // namespace
}  // namespace tunelark::testing
