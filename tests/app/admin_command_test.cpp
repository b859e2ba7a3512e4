// The administrator's commands on the real binary, against a real database, while the
// service serves from the same folder.
#include <gtest/gtest.h>
#include <signal.h>

#include "accounts/bcrypt_cost.h"
#include "accounts/credentials.h"
#include "platform/crypto.h"
#include "reads/settings_endpoints.h"
#include "store/config_table.h"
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
       "bcrypt-cost | tunelark admin reseal\n",
       "0"},
      {{"admin", "promote", "alice"},
       2,
       "usage: tunelark admin grant NAME | tunelark admin revoke NAME | tunelark admin "
       "bcrypt-cost | tunelark admin reseal\n",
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

TEST(AdminCommandTest, ResealMovesTheLinkedAccountsFromTheOldKeyToTheNewOne) {
  ServiceSandbox sandbox(/*migrate=*/true);
  store::Database& db = sandbox.database().db();
  addAccount(sandbox, "alice", 1);
  addAccount(sandbox, "bob", 1);
  auto uuidOf = [&](const std::string& name) {
    auto row = db.query("SELECT BIN_TO_UUID(uuid, true) FROM users WHERE username = ?", {name});
    return row->rows.front().text(0);
  };
  // Sealed while JWT_SECRET was the example's placeholder and CREDENTIALS_KEY unset.
  const auto oldBox = platform::SecretBox::derive("CHANGE");
  const auto newBox = platform::SecretBox::derive(kSandboxSecret);
  ASSERT_TRUE(accounts::insertOauthToken(db, oldBox, uuidOf("alice"), accounts::kServiceNavidrome,
                                         "nav-token", "nav-salt", {}, "alice", {},
                                         "http://127.0.0.1:9/navidrome")
                  .ok());
  ASSERT_TRUE(accounts::insertOauthToken(db, oldBox, uuidOf("alice"), accounts::kServiceSpotify,
                                         "spotify-access", "", {}, "Alice", {}, "")
                  .ok());
  ASSERT_TRUE(
      store::updateConfigValue(db, reads::kSpotifySecretKey, *oldBox.seal("client-secret")).ok());

  Environment settings = sandbox.settings();
  sandbox.writeDotenv(settings);
  auto withoutOldKey = runUntilExit(sandbox.directory(), {}, 60s, {"admin", "reseal"});
  EXPECT_EQ(withoutOldKey.status, 2);
  EXPECT_EQ(withoutOldKey.out,
            "OLD_CREDENTIALS_KEY is not set: set it to the key the stored secrets were sealed "
            "with (the earlier CREDENTIALS_KEY, or the earlier JWT_SECRET when there was none)\n");

  settings["OLD_CREDENTIALS_KEY"] = "CHANGE";
  sandbox.writeDotenv(settings);
  struct Run {
    int status;
    std::string out;
  } runs[] = {
      {0,
       "Resealed 4 stored secrets under the current key; 1 needed nothing; 0 open with neither "
       "key and stay as they are\nRemove OLD_CREDENTIALS_KEY from .env; the service can start\n"},
      // A second run finds everything moved.
      {0,
       "Resealed 0 stored secrets under the current key; 5 needed nothing; 0 open with neither "
       "key and stay as they are\nRemove OLD_CREDENTIALS_KEY from .env; the service can start\n"},
  };
  for (const auto& run : runs) {
    auto exit = runUntilExit(sandbox.directory(), {}, 60s, {"admin", "reseal"});
    EXPECT_EQ(exit.status, run.status) << exit.err;
    EXPECT_EQ(exit.out, run.out);
  }
  auto navidrome =
      accounts::getOauthToken(db, newBox, uuidOf("alice"), accounts::kServiceNavidrome);
  EXPECT_EQ(navidrome->AccessToken, "nav-token");
  EXPECT_EQ(navidrome->RefreshToken, "nav-salt");
  EXPECT_EQ(
      accounts::getOauthToken(db, newBox, uuidOf("alice"), accounts::kServiceSpotify)->AccessToken,
      "spotify-access");
  EXPECT_EQ(*reads::getSpotifyApiSecret(db, newBox), "client-secret");

  // A secret that opens under neither key is left as it is, and the run says so.
  ASSERT_TRUE(accounts::insertOauthToken(db, platform::SecretBox::derive("another key"),
                                         uuidOf("bob"), accounts::kServiceSpotify, "lost", "", {},
                                         "Bob", {}, "")
                  .ok());
  auto unopened = runUntilExit(sandbox.directory(), {}, 60s, {"admin", "reseal"});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_EQ(unopened.out,
            "Resealed 0 stored secrets under the current key; 6 needed nothing; 1 open with "
            "neither key and stay as they are\n");

  // The service starts with the new key and says what is left to do.
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  EXPECT_NE(service.standardError().find("OLD_CREDENTIALS_KEY is set: remove it from .env"),
            std::string::npos);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << service.standardError();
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
