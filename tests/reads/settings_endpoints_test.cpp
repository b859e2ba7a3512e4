/*
 * Tests reading and changing the service's settings through the two endpoint functions, called
 * directly without a server. A post goes to the config table and, for a setting that may be
 * cached, on to Redis, so the tests look at both places after each change. They also check what
 * must not happen: names that match no setting exactly change nothing, and the Spotify secret is
 * kept sealed, shown masked and left out of the cache. The database, cache and secrets come from
 * the account fixture.
 */
#include "reads/settings_endpoints.h"

#include <gtest/gtest.h>

#include "accounts/account_fixture.h"
#include "accounts/ingest_tokens.h"
#include "reads/server_info.h"
#include "store/config_table.h"

namespace tunelark::reads {
namespace {

using testing::AccountTest;
using testing::jsonRequest;

class SettingsEndpointsTest : public AccountTest {
 protected:
  // Passes the fixture's own cache and secrets, so a test can look at what the post left in them.
  http::Response post(const std::string& body) {
    return postConfig(db(), *cache, secrets, jsonRequest("POST", body), "admin-uuid");
  }
  std::string get() { return getConfig(db(), jsonRequest("GET", ""), "admin-uuid").body; }
  // Any failed read gives "<missing>", which keeps a setting without a row apart from one whose
  // value is empty.
  std::string stored(const std::string& key) {
    auto value = store::getConfigValue(db(), key);
    return value.ok() ? *value : "<missing>";
  }
};

TEST_F(SettingsEndpointsTest, ReadAndChangeSettings) {
  EXPECT_EQ(
      get(),
      R"({"configs":{"REGISTRATION_ENABLED":"1","SPOTIFY_API_ID":"","SPOTIFY_API_SECRET":""}})");
  // UNKNOWN has a number as its value, yet the post succeeds and the other two names are applied:
  // an unknown name is passed over, not refused.
  EXPECT_EQ(post(R"({"REGISTRATION_ENABLED":"0","SPOTIFY_API_ID":"client-id","UNKNOWN":5})").body,
            R"({"message":"Config updated successfully"})");
  EXPECT_EQ(stored("REGISTRATION_ENABLED"), "0");
  EXPECT_EQ(stored("SPOTIFY_API_ID"), "client-id");
  EXPECT_EQ(stored("UNKNOWN"), "<missing>");
  // The cache follows at once, so the server information shows the change.
  EXPECT_EQ(cache->getRedisVal("REGISTRATION_ENABLED"), "0");
  EXPECT_EQ(getServerInfo(*cache, db()).body, R"({"version":"0.1.0","registration_enabled":"0"})");

  // Valid JSON that is not an object is refused just like broken text and an empty body.
  for (const char* bad : {"[1]", "not json", ""}) {
    http::Response refused = post(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, R"({"error":"Invalid JSON"})") << bad;
  }
}

TEST_F(SettingsEndpointsTest, ANameWithoutASettingNeverReachesTheCache) {
  // This is the key under which the cache would hold the owner of "forgedToken". If a post copied
  // every name to the cache, the lookup below would find a user for a token that no account has.
  const std::string forged = accounts::ingestTokenCacheKey("forgedToken");
  EXPECT_EQ(post(R"({"UNKNOWN":5,")" + forged + R"(":"victim-uuid"})").body,
            R"({"message":"Config updated successfully"})");
  EXPECT_EQ(cache->getRedisVal("UNKNOWN"), "");
  EXPECT_EQ(cache->getRedisVal(forged), "");
  EXPECT_FALSE(accounts::getUserUuidForToken(db(), *cache, "forgedToken").ok());
}

TEST_F(SettingsEndpointsTest, KeysMatchExactlyAsStored) {
  // The key column pads with spaces: "REGISTRATION_ENABLED " used to change the row while the
  // cache, which compares exactly, kept the old value under the real name.
  ASSERT_EQ(cache->getRedisVal("REGISTRATION_ENABLED"), "");
  // One space, several spaces, another setting and another case: each post answers success, but
  // neither the table nor the cache may know the name afterwards.
  for (const char* key : {"REGISTRATION_ENABLED ", "REGISTRATION_ENABLED   ", "SPOTIFY_API_ID ",
                          "registration_enabled"}) {
    EXPECT_EQ(post(std::string(R"({")") + key + R"(":"0"})").body,
              R"({"message":"Config updated successfully"})")
        << key;
    EXPECT_EQ(stored(key), "<missing>") << key;
    EXPECT_EQ(cache->getRedisVal(key), "") << key;
  }
  // The real rows must still hold their first values, since a padded comparison in SQL would have
  // changed them to "0".
  EXPECT_EQ(stored("REGISTRATION_ENABLED"), "1");
  EXPECT_EQ(stored("SPOTIFY_API_ID"), "");
  EXPECT_EQ(cache->getRedisVal("REGISTRATION_ENABLED"), "");
}

TEST_F(SettingsEndpointsTest, SpotifySecretIsSealedMaskedAndNeverCached) {
  ASSERT_EQ(post(R"({"SPOTIFY_API_SECRET":"s3cret"})").status, 200);
  // The table holds the sealed form, so the plain text can be had only through getSpotifyApiSecret
  // with the right key.
  EXPECT_TRUE(platform::SecretBox::looksSealed(stored("SPOTIFY_API_SECRET")));
  EXPECT_EQ(cache->getRedisVal("SPOTIFY_API_SECRET"), "");
  EXPECT_NE(get().find(R"("SPOTIFY_API_SECRET":"********")"), std::string::npos) << get();
  EXPECT_EQ(*getSpotifyApiSecret(db(), secrets), "s3cret");

  // Posting back what GET showed keeps the secret.
  ASSERT_EQ(post(R"({"SPOTIFY_API_SECRET":"********","SPOTIFY_API_ID":"id"})").status, 200);
  // The mask stands for "unchanged". Were it taken as a value, the secret would now be eight
  // asterisks.
  EXPECT_EQ(*getSpotifyApiSecret(db(), secrets), "s3cret");

  // Under another key the secret reads as empty.
  EXPECT_EQ(*getSpotifyApiSecret(db(), platform::SecretBox::derive("rotated")), "");

  // A name with trailing spaces is another name: it reaches no row, and nothing is cached.
  ASSERT_EQ(post(R"({"SPOTIFY_API_SECRET  ":"other"})").status, 200);
  EXPECT_TRUE(platform::SecretBox::looksSealed(stored("SPOTIFY_API_SECRET")));
  EXPECT_EQ(cache->getRedisVal("SPOTIFY_API_SECRET  "), "");
  EXPECT_EQ(*getSpotifyApiSecret(db(), secrets), "s3cret");

  // An empty value clears the secret and is stored as it is, not sealed. GET then shows it empty
  // and not masked, so a reader can tell whether a secret is set.
  ASSERT_EQ(post(R"({"SPOTIFY_API_SECRET":""})").status, 200);
  EXPECT_EQ(stored("SPOTIFY_API_SECRET"), "");
  EXPECT_NE(get().find(R"("SPOTIFY_API_SECRET":"")"), std::string::npos);
}

}  // namespace
}  // namespace tunelark::reads
