#include "accounts/credentials.h"

#include <gtest/gtest.h>

#include <functional>

#include "accounts/account_fixture.h"

namespace tunelark::accounts {
namespace {

using testing::AccountTest;

class CredentialsTest : public AccountTest {
 protected:
  Status link(const User& user, std::string_view service, std::string_view access,
              std::string_view url = "") {
    auto when =
        store::TimePoint(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(5);
    return insertOauthToken(db(), secrets, user.UUID, service, access, "refresh-" + user.Username,
                            when, user.Username + "-remote", when, url);
  }
};

TEST_F(CredentialsTest, OneRowPerUserAndServiceWithSecretsSealed) {
  User user = makeUser("alice");
  ASSERT_TRUE(link(user, kServiceNavidrome, "first", "http://a").ok());
  ASSERT_TRUE(link(user, kServiceNavidrome, "second", "http://b").ok());
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM oauth_tokens"), 1);

  auto token = getOauthToken(db(), secrets, user.UUID, kServiceNavidrome);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->UserUUID, user.UUID);
  EXPECT_EQ(token->Service, "navidrome");
  EXPECT_EQ(token->AccessToken, "second");
  EXPECT_EQ(token->RefreshToken, "refresh-alice");
  EXPECT_EQ(token->Username, "alice-remote");
  EXPECT_EQ(token->URL, "http://b");
  EXPECT_EQ(token->Expiry,
            store::TimePoint(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(5));

  auto raw = db().query("SELECT access_token, refresh_token FROM oauth_tokens");
  EXPECT_TRUE(platform::SecretBox::looksSealed(raw->rows[0].text(0)));
  EXPECT_EQ(raw->rows[0].text(1).find("refresh-alice"), std::string::npos);

  // Under another key the secrets read as empty; the rest of the record is still there.
  auto otherKey =
      getOauthToken(db(), platform::SecretBox::derive("rotated"), user.UUID, kServiceNavidrome);
  ASSERT_TRUE(otherKey.ok());
  EXPECT_EQ(otherKey->AccessToken, "");
  EXPECT_EQ(otherKey->URL, "http://b");

  ASSERT_TRUE(removeOauthToken(db(), user.UUID, kServiceNavidrome).ok());
  ASSERT_TRUE(removeOauthToken(db(), user.UUID, kServiceNavidrome).ok());
  auto gone = getOauthToken(db(), secrets, user.UUID, kServiceNavidrome);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "No token for user");
}

TEST_F(CredentialsTest, UserListsHoldActiveUsersOfEachService) {
  User both = makeUser("both");
  User spotifyOnly = makeUser("spotifyonly");
  User inactive = makeUser("inactive");
  ASSERT_TRUE(link(both, kServiceSpotify, "a").ok());
  ASSERT_TRUE(link(both, kServiceNavidrome, "b").ok());
  ASSERT_TRUE(link(spotifyOnly, kServiceSpotify, "c").ok());
  ASSERT_TRUE(link(inactive, kServiceSpotify, "d").ok());
  setColumn(inactive, "active", 0);

  auto names = [](const std::vector<User>& users) {
    std::set<std::string> out;
    for (const auto& user : users) out.insert(user.Username);
    return out;
  };
  auto spotify = getAllSpotifyUsers(db());
  auto navidrome = getAllNavidromeUsers(db());
  ASSERT_TRUE(spotify.ok() && navidrome.ok());
  EXPECT_EQ(names(*spotify), (std::set<std::string>{"both", "spotifyonly"}));
  EXPECT_EQ(names(*navidrome), (std::set<std::string>{"both"}));
  EXPECT_EQ(navidrome->front().UUID, both.UUID);
  EXPECT_EQ(navidrome->front().Token, "");
}

TEST_F(CredentialsTest, AConditionalSaveLandsOnlyOnTheRowAsRead) {
  auto later = store::TimePoint(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::string name;
    std::function<void(const User&)> meanwhile;
    bool saved;
    std::string accessAfter;  // empty: no row
  } cases[] = {
      {"nothing happened", [](const User&) {}, true, "new"},
      {"unlinked",
       [&](const User& user) {
         ASSERT_TRUE(removeOauthToken(db(), user.UUID, kServiceSpotify).ok());
       },
       false, ""},
      {"relinked with the same secret",
       [&](const User& user) { ASSERT_TRUE(link(user, kServiceSpotify, "old").ok()); }, false,
       "old"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User user = makeUser("saver" + std::to_string(n++));
    ASSERT_TRUE(link(user, kServiceSpotify, "old").ok());
    auto read = readOauthToken(db(), secrets, user.UUID, kServiceSpotify);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->token.AccessToken, "old");
    c.meanwhile(user);
    auto saved =
        updateOauthTokenIfUnchanged(db(), secrets, *read, "new", "new-refresh", later, later);
    EXPECT_EQ(saved.ok(), c.saved);
    if (!saved.ok()) {
      EXPECT_EQ(saved.error().message, "Credential changed since it was read");
      EXPECT_EQ(saved.error().kind, kCredentialChanged);
    }
    auto after = getOauthToken(db(), secrets, user.UUID, kServiceSpotify);
    EXPECT_EQ(after.ok(), !c.accessAfter.empty());
    if (!after.ok()) continue;
    EXPECT_EQ(after->AccessToken, c.accessAfter);
    EXPECT_EQ(after->Username, user.Username + "-remote");
    EXPECT_EQ(after->LastSynced == later, c.saved);
  }
  // The row as read is gone once it was saved: a second save from the same read is refused.
  User twice = makeUser("twice");
  ASSERT_TRUE(link(twice, kServiceSpotify, "old").ok());
  auto read = readOauthToken(db(), secrets, twice.UUID, kServiceSpotify);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(updateOauthTokenIfUnchanged(db(), secrets, *read, "a", "b", later, later).ok());
  EXPECT_FALSE(updateOauthTokenIfUnchanged(db(), secrets, *read, "c", "d", later, later).ok());
  EXPECT_FALSE(readOauthToken(db(), secrets, makeUser("none").UUID, kServiceSpotify).ok());
}

}  // namespace
}  // namespace tunelark::accounts
