// The administrator's commands on the real binary, against a real database, while the
// service serves from the same folder.
#include <gtest/gtest.h>
#include <signal.h>

#include "accounts/bcrypt_cost.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

using namespace std::chrono_literals;

void addAccount(ServiceSandbox& sandbox, const std::string& name, int active) {
  auto inserted = sandbox.database().db().query(
      "INSERT INTO users (uuid, created_at, modified_at, username, email, password, token, "
      "active) VALUES (UUID_TO_BIN(UUID(), true), NOW(), NOW(), ?, '', 'x', ?, ?)",
      {name, name + std::string(32 - name.size(), 't'), std::int64_t{active}});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
}

std::string adminColumn(ServiceSandbox& sandbox, const std::string& name) {
  auto row = sandbox.database().db().query("SELECT admin FROM users WHERE username = ?", {name});
  return row && !row->rows.empty() ? row->rows.front().text(0) : "missing";
}

TEST(AdminCommandTest, GrantAndRevokeWhileTheServiceServes) {
  ServiceSandbox sandbox(/*migrate=*/true);
  sandbox.writeDotenv(sandbox.settings());
  addAccount(sandbox, "alice", 1);
  addAccount(sandbox, "sleeper", 0);
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string column;  // alice's admin column afterwards
  } cases[] = {
      {{"admin", "grant", "alice"}, 0, "alice is now an administrator\n", "1"},
      {{"admin", "grant", "ALICE"}, 0, "alice is already an administrator\n", "1"},
      {{"admin", "revoke", "alice"}, 0, "alice is no longer an administrator\n", "0"},
      {{"admin", "revoke", "alice"}, 0, "alice is not an administrator\n", "0"},
      {{"admin", "grant", "sleeper"}, 1, "No active account named sleeper\n", "0"},
      {{"admin", "grant", "nobody"}, 1, "No active account named nobody\n", "0"},
      {{"admin", "grant"},
       2,
       "usage: tunelark admin grant NAME | tunelark admin revoke NAME | tunelark admin "
       "bcrypt-cost\n",
       "0"},
      {{"admin", "promote", "alice"},
       2,
       "usage: tunelark admin grant NAME | tunelark admin revoke NAME | tunelark admin "
       "bcrypt-cost\n",
       "0"},
  };
  for (const auto& c : cases) {
    auto exit = runUntilExit(sandbox.directory(), {}, 60s, c.args);
    std::string shown = c.args.size() > 1 ? c.args[1] : "";
    EXPECT_EQ(exit.status, c.status) << shown << exit.err;
    EXPECT_EQ(exit.out, c.out) << shown;
    EXPECT_EQ(adminColumn(sandbox, "alice"), c.column) << shown;
  }
  EXPECT_EQ(adminColumn(sandbox, "sleeper"), "0");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << service.standardError();
}

TEST(AdminCommandTest, ReadsDotenvLikeTheService) {
  ServiceSandbox sandbox(/*migrate=*/true);
  auto missing = runUntilExit(sandbox.directory(), {}, 60s, {"admin", "grant", "alice"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error loading .env file"), std::string::npos) << missing.err;

  auto settings = sandbox.settings();
  settings.erase("DATA_DIRECTORY");
  sandbox.writeDotenv(settings);
  auto unset = runUntilExit(sandbox.directory(), {}, 60s, {"admin", "grant", "alice"});
  EXPECT_EQ(unset.status, 2);
  EXPECT_NE(unset.err.find("DATA_DIRECTORY required in .env"), std::string::npos) << unset.err;

  // The environment wins over .env, as for the service.
  sandbox.writeDotenv(sandbox.settings());
  addAccount(sandbox, "bob", 1);
  auto elsewhere = runUntilExit(sandbox.directory(), {{"MYSQL_DB", "no_such_database"}}, 60s,
                                {"admin", "grant", "bob"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(adminColumn(sandbox, "bob"), "0");
}

TEST(BcryptCostTest, CostClosestToTheTargetOnADoublingScale) {
  using Seconds = std::chrono::duration<double>;
  struct Case {
    double measured;  // seconds for one hash at kMeasuredCost
    int expected;
  } cases[] = {
      {0.25, 10},        // already there
      {0.25 / 4, 12},    // four times faster: two steps up
      {0.25 / 5.5, 12},  // log2(5.5) = 2.46 rounds to 2
      {0.25 / 6, 13},    // log2(6) = 2.58 rounds to 3
      {1.0, 10},         // slower than the target: never below the floor
      {1e-9, 31},        // absurdly fast: the highest cost
      {0.0, 10},         // a clock that did not move
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts::chooseBcryptCost(Seconds(c.measured), Seconds(0.25)), c.expected)
        << c.measured;
  }
}

}  // namespace
}  // namespace tunelark::testing
