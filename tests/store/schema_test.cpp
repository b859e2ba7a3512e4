// The keys, defaults and functions of the schema that the service's statements rely on.
#include <gtest/gtest.h>

#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::store {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  Database& db() { return test_.db(); }

  Result<QueryResult> insertUser(const std::string& username, const std::string& email) {
    return db().query(
        "INSERT INTO `users` (`uuid`, `created_at`, `modified_at`, `username`, `email`, "
        "`password`, `token`) VALUES (UUID_TO_BIN(UUID(), true), NOW(), NOW(), ?, ?, ?, ?)",
        {username, email, Blob{"$2a$04$hash"}, std::string("abcdefghijklmnopqrstuvwxyzABCDEF")});
  }

  std::string scalar(const std::string& sql, std::initializer_list<SqlParam> params = {}) {
    auto result = db().query(sql, params);
    EXPECT_TRUE(result.ok()) << sql << ": " << (result.ok() ? "" : result.error().message);
    if (!result.ok() || result->rows.empty()) return "<none>";
    return result->rows[0][0].value_or("<null>");
  }

  testing::TestDatabase test_;
};

TEST_F(SchemaTest, UuidFunctionsRoundTripWithMySqlByteOrder) {
  const std::string uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  EXPECT_EQ(scalar("SELECT HEX(UUID_TO_BIN(?, true))", {uuid}), "CCCCBBBBAAAAAAAADDDDEEEEEEEEEEEE");
  EXPECT_EQ(scalar("SELECT HEX(UUID_TO_BIN(?, false))", {uuid}),
            "AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE");
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case accepted[] = {
      {"0191d2c4-7e3a-7b12-9f00-0123456789ab", "0191d2c4-7e3a-7b12-9f00-0123456789ab"},
      {"0191D2C4-7E3A-7B12-9F00-0123456789AB", "0191d2c4-7e3a-7b12-9f00-0123456789ab"},
      {"0191d2c47e3a7b129f000123456789ab", "0191d2c4-7e3a-7b12-9f00-0123456789ab"},
      {"{0191d2c4-7e3a-7b12-9f00-0123456789ab}", "0191d2c4-7e3a-7b12-9f00-0123456789ab"},
  };
  for (const Case& c : accepted) {
    for (std::int64_t swap : {0, 1}) {
      EXPECT_EQ(scalar("SELECT BIN_TO_UUID(UUID_TO_BIN(?, ?), ?)", {c.input, swap, swap}),
                c.canonical)
          << c.input << " swap " << swap;
    }
  }
  EXPECT_EQ(scalar("SELECT UUID_TO_BIN(NULL, true)"), "<null>");
  EXPECT_EQ(scalar("SELECT BIN_TO_UUID(NULL, true)"), "<null>");

  for (std::string bad :
       {"not-a-uuid", "", "0191d2c4-7e3a-7b12-9f00-0123456789a",
        "0191d2c4-7e3a-7b12-9f00-0123456789ag", "0191d2c4x7e3a-7b12-9f00-0123456789ab",
        "{0191d2c47e3a7b129f000123456789ab}", "0191d2c4-7e3a-7b12-9f00-0123456789ab\n"}) {
    auto refused = db().query("SELECT UUID_TO_BIN(?, true)", {bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().code, 1411) << bad;
  }
  auto refused = db().query("SELECT UUID_TO_BIN(?, true)", {std::string("not-a-uuid")});
  EXPECT_EQ(refused.error().message,
            "Incorrect string value: 'not-a-uuid' for function uuid_to_bin");
}

TEST_F(SchemaTest, LookupByConvertedUuidUsesThePrimaryKey) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(insertUser(name, "").ok());
  std::string uuid = scalar("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` LIMIT 1");
  auto plan = db().query(
      "EXPLAIN SELECT `username` FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true)", {uuid});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  size_t key = std::find(plan->columns.begin(), plan->columns.end(), "key") - plan->columns.begin();
  ASSERT_LT(key, plan->columns.size());
  EXPECT_EQ(plan->rows.at(0)[key], "PRIMARY");
}

TEST_F(SchemaTest, UsersKeysAndDefaults) {
  ASSERT_TRUE(insertUser("Alice", "").ok());
  ASSERT_TRUE(insertUser("bob", "").ok());  // a second empty e-mail is fine
  auto sameName = insertUser("alice", "other@example.com");
  ASSERT_FALSE(sameName.ok());
  EXPECT_EQ(sameName.error().code, kErrorDuplicateKey);

  ASSERT_TRUE(insertUser("carol", "c@example.com").ok());
  auto sameEmail = insertUser("dave", "c@example.com");
  ASSERT_FALSE(sameEmail.ok());
  EXPECT_EQ(sameEmail.error().code, kErrorDuplicateKey);

  auto row = db().query(
      "SELECT `active`, `verified`, `admin`, `mod`, `timezone`, `created_ip`, `visibility` "
      "FROM `users` "
      "WHERE `username` = ?",
      {std::string("ALICE")});
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->rows.size(), 1u);
  EXPECT_EQ(row->rows[0].values,
            (std::vector<SqlValue>{"1", "0", "0", "0", "Etc/UTC", std::nullopt, "public"}));
  // Only the two visibilities exist.
  EXPECT_FALSE(db().query("UPDATE `users` SET `visibility` = 'friends'").ok());
  // Tokens are secrets and compare exactly.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM `users` WHERE `token` = ?",
                   {std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef")}),
            "0");
}

TEST_F(SchemaTest, OauthTokenWritesReplaceAndRefreshTokensLastAWeek) {
  const std::string write =
      "REPLACE INTO `oauth_tokens` (`user`, `service`, `access_token`, `refresh_token`, "
      "`expiry`, `username`, `last_synced`, `url`) VALUES (UUID_TO_BIN(?, true), ?, ?, ?, "
      "NOW(), '', NOW(), '')";
  const std::string user = "0191d2c4-7e3a-7b12-9f00-0123456789ab";
  ASSERT_TRUE(
      db().query(write, {user, std::string("spotify"), std::string("a1"), std::string("r1")}).ok());
  ASSERT_TRUE(
      db().query(write, {user, std::string("spotify"), std::string("a2"), std::string("r2")}).ok());
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(`access_token`) FROM `oauth_tokens`"), "a2");

  ASSERT_TRUE(db().query("INSERT INTO `refresh_tokens` (`uuid`, `user`, `token`) VALUES "
                         "(UUID_TO_BIN(UUID(), true), UUID_TO_BIN(?, true), ?)",
                         {user, std::string(64, 'x')})
                  .ok());
  EXPECT_EQ(scalar("SELECT TIMESTAMPDIFF(SECOND, NOW(), `expiry`) BETWEEN 604800 - 60 AND "
                   "604800 FROM `refresh_tokens`"),
            "1");
}

}  // namespace
}  // namespace tunelark::store
