#include "accounts/login_tokens.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <thread>

#include "accounts/account_endpoints.h"
#include "accounts/account_fixture.h"
#include "platform/crypto.h"

namespace tunelark::accounts {
namespace {

using testing::AccountTest;
using testing::kTestSecret;

boost::json::object segment(const std::string& token, int index) {
  size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  size_t end = token.find('.', begin);
  auto bytes = platform::base64UrlDecode(token.substr(begin, end - begin));
  return boost::json::parse(*bytes).as_object();
}

std::int64_t now() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::json::object header(const char* alg) {
  boost::json::object h;
  h["alg"] = alg;
  h["typ"] = "JWT";
  return h;
}

boost::json::object claimsAt(std::int64_t exp) {
  boost::json::object c;
  c["sub"] = "0b6e3e5a-1111-11ef-8000-000000000001";
  c["exp"] = exp;
  return c;
}

TEST(JwtTest, RefusesForgedExpiredAndAlteredTokens) {
  std::int64_t t = now();
  std::string good =
      signJwt(header("HS512"), claimsAt(t + 60), kTestSecret, platform::HmacDigest::kSha512);
  ASSERT_TRUE(verifyJWTToken(good, kTestSecret, t).ok());

  std::string payloadOfOther = platform::base64UrlEncode(R"({"sub":"someone-else"})");
  std::string altered =
      good.substr(0, good.find('.') + 1) + payloadOfOther + good.substr(good.rfind('.'));
  std::string none = platform::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     platform::base64UrlEncode(R"({"sub":"x"})") + ".";
  struct Case {
    const char* what;
    std::string token;
    std::int64_t at;
  } cases[] = {
      {"other secret",
       signJwt(header("HS512"), claimsAt(t + 60), "other", platform::HmacDigest::kSha512), t},
      {"alg none", none, t},
      {"alg RS256",
       signJwt(header("RS256"), claimsAt(t + 60), kTestSecret, platform::HmacDigest::kSha256), t},
      {"exp one second past", good, t + 61},
      {"changed payload", altered, t},
      {"empty", "", t},
      {"two parts", good.substr(0, good.rfind('.')), t},
      {"four parts", good + ".x", t},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verifyJWTToken(c.token, kTestSecret, c.at).ok()) << c.what;
  }
  // Still accepted during the second that exp names.
  EXPECT_TRUE(verifyJWTToken(good, kTestSecret, t + 60).ok());
}

TEST(JwtTest, AcceptsTheHmacFamilyAndChecksIatAndNbf) {
  std::int64_t t = now();
  for (auto [alg, digest] : {std::pair{"HS256", platform::HmacDigest::kSha256},
                             std::pair{"HS384", platform::HmacDigest::kSha384}}) {
    EXPECT_TRUE(
        verifyJWTToken(signJwt(header(alg), claimsAt(t + 60), kTestSecret, digest), kTestSecret, t)
            .ok())
        << alg;
  }
  boost::json::object future = claimsAt(0);
  future["iat"] = t + 5;
  boost::json::object early = claimsAt(0);
  early["nbf"] = t + 5;
  for (const auto& claims : {future, early}) {
    std::string token =
        signJwt(header("HS512"), claims, kTestSecret, platform::HmacDigest::kSha512);
    EXPECT_FALSE(verifyJWTToken(token, kTestSecret, t).ok());
    EXPECT_TRUE(verifyJWTToken(token, kTestSecret, t + 5).ok());
  }
  boost::json::object wrongType = claimsAt(t + 60);
  wrongType["admin"] = "yes";
  EXPECT_FALSE(verifyJWTToken(
                   signJwt(header("HS512"), wrongType, kTestSecret, platform::HmacDigest::kSha512),
                   kTestSecret, t)
                   .ok());
}

TEST_F(AccountTest, LoginIssuesTokenWithTheNineClaims) {
  User user = makeUser("alice", "alice@example.com");
  setColumn(user, "admin", 1);
  http::RequestRequest request;
  request.Username = "alice";
  request.Password = "password1";
  auto answer = loginUser(*services, request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto body = boost::json::parse(*answer).as_object();
  ASSERT_EQ(body.size(), 1u);
  std::string token(body.at("token").as_string());

  EXPECT_EQ(boost::json::serialize(segment(token, 0)), R"({"alg":"HS512","typ":"JWT"})");
  auto claims = segment(token, 1);
  std::vector<std::string> keys;
  for (const auto& member : claims) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "username", "email", "admin", "mod", "iat",
                                            "exp", "refresh_token", "refresh_exp"}));
  EXPECT_EQ(claims.at("sub").as_string(), user.UUID);
  EXPECT_EQ(claims.at("admin").as_bool(), true);
  EXPECT_EQ(claims.at("mod").as_bool(), false);
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 3600);
  EXPECT_EQ(claims.at("refresh_exp").as_int64() - claims.at("iat").as_int64(), 7200);
  EXPECT_EQ(claims.at("refresh_token").as_string().size(), 64u);

  auto verified = verifyJWTToken(token, kTestSecret, claims.at("iat").as_int64());
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->sub, user.UUID);
  EXPECT_EQ(verified->Username, "alice");

  // The stored row is the digest, expiring when the client is told it does.
  std::string refresh(claims.at("refresh_token").as_string());
  auto row = db().query(
      "SELECT `token`, UNIX_TIMESTAMP(`expiry`) FROM `refresh_tokens` WHERE "
      "`user` = UUID_TO_BIN(?, true)",
      {user.UUID});
  ASSERT_EQ(row->rows.size(), 1u);
  EXPECT_EQ(row->rows[0].text(0), platform::sha256Hex(refresh));
  EXPECT_EQ(row->rows[0].text(1), std::to_string(claims.at("refresh_exp").as_int64()));

  request.Username = "alice@example.com";
  EXPECT_TRUE(loginUser(*services, request).ok());
}

TEST_F(AccountTest, LoginRefusals) {
  User user = makeUser("bob", "bob@example.com");
  makeUser("nomail");
  User inactive = makeUser("gone");
  setColumn(inactive, "active", 0);
  struct Case {
    std::string username, password, error;
  } cases[] = {
      {"", "password1", "A username is required"},
      {"bob", "", "A password is required"},
      {"bob", "wrong-password", "Invalid Username or Password"},
      {"nobody", "password1", "Invalid Username or Password"},
      {"BOB@example.org", "password1", "Invalid Username or Password"},
      {"gone", "password1", "Invalid Username or Password"},
      {"@", "password1", "Invalid Username or Password"},  // "nomail" has an empty address
  };
  for (const auto& c : cases) {
    http::RequestRequest request;
    request.Username = c.username;
    request.Password = c.password;
    auto answer = loginUser(*services, request);
    ASSERT_FALSE(answer.ok()) << c.username;
    EXPECT_EQ(answer.error().message, c.error) << c.username;
  }
}

class RefreshTest : public AccountTest {
 protected:
  // Logs in and returns the refresh token carried by the access token.
  std::string login(const std::string& username) {
    http::RequestRequest request;
    request.Username = username;
    request.Password = "password1";
    auto answer = loginUser(*services, request);
    EXPECT_TRUE(answer.ok());
    std::string token(boost::json::parse(*answer).at("token").as_string());
    return std::string(segment(token, 1).at("refresh_token").as_string());
  }

  http::Response refresh(const std::string& token) {
    return handleTokenRefresh(*services,
                              testing::jsonRequest("POST", R"({"token":")" + token + R"("})"));
  }
};

TEST_F(RefreshTest, EachRefreshTokenServesOnce) {
  makeUser("alice");
  std::string first = login("alice");
  http::Response renewed = refresh(first);
  ASSERT_EQ(renewed.status, 200);
  auto body = boost::json::parse(renewed.body).as_object();
  ASSERT_TRUE(body.contains("token")) << renewed.body;
  std::string next(
      segment(std::string(body.at("token").as_string()), 1).at("refresh_token").as_string());
  EXPECT_NE(next, first);

  EXPECT_EQ(refresh(first).body, R"({"error":"Invalid refresh token"})");
  EXPECT_NE(refresh(next).body.find("token"), std::string::npos);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM refresh_tokens"), 1);
}

TEST_F(RefreshTest, ConcurrentRefreshesWithOneTokenLetOneThrough) {
  makeUser("alice");
  std::string token = login("alice");
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (refresh(token).body.starts_with(R"({"token")")) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM refresh_tokens"), 1);
}

TEST_F(RefreshTest, TokenTimesFollowTheAccountClock) {
  makeUser("alice");
  const std::chrono::sys_seconds start{std::chrono::seconds(1'900'000'000)};
  std::chrono::system_clock::time_point now = start;
  services->now = [&now] { return now; };
  struct Case {
    std::chrono::seconds afterLogin;
    bool renewed;
  } cases[] = {
      {std::chrono::seconds(0), true},
      {std::chrono::seconds(7200), true},
      {std::chrono::seconds(7201), false},
  };
  for (const auto& c : cases) {
    now = start;
    std::string token = login("alice");
    now = start + c.afterLogin;
    http::Response answer = refresh(token);
    EXPECT_EQ(answer.body.starts_with(R"({"token":")"), c.renewed)
        << c.afterLogin.count() << ": " << answer.body;
    if (!c.renewed) {
      EXPECT_EQ(answer.body, R"({"error":"Invalid refresh token"})");
    }
  }
  now = start;
  http::RequestRequest request;
  request.Username = "alice";
  request.Password = "password1";
  auto answer = loginUser(*services, request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto claims = segment(std::string(boost::json::parse(*answer).at("token").as_string()), 1);
  EXPECT_EQ(claims.at("iat").as_int64(), 1'900'000'000);
  EXPECT_EQ(claims.at("exp").as_int64(), 1'900'003'600);
}

TEST_F(RefreshTest, RefusedForExpiredTokenInactiveOwnerAndBadBody) {
  User alice = makeUser("alice");
  std::string expired = login("alice");
  ASSERT_TRUE(db().query("UPDATE refresh_tokens SET expiry = NOW() - INTERVAL 1 SECOND").ok());
  EXPECT_EQ(refresh(expired).body, R"({"error":"Invalid refresh token"})");

  std::string live = login("alice");
  setColumn(alice, "active", 0);
  EXPECT_EQ(refresh(live).body, R"({"error":"Invalid refresh token"})");

  http::Response notJson = handleTokenRefresh(*services, testing::jsonRequest("POST", "nope"));
  EXPECT_EQ(notJson.status, 200);
  EXPECT_EQ(notJson.body, R"({"error":"Invalid refresh token"})");
}

TEST_F(AccountTest, LoginHandlerAnswers) {
  makeUser("alice");
  http::Response notJson = handleLogin(*services, testing::jsonRequest("POST", "nope"));
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.body.back(), '\n');
  http::Response wrong = handleLogin(
      *services, testing::jsonRequest("POST", R"({"USERNAME":"alice","password":"password2"})"));
  EXPECT_EQ(wrong.body, R"({"error":"Invalid Username or Password"})");
  http::Response ok = handleLogin(
      *services, testing::jsonRequest("POST", R"({"USERNAME":"alice","password":"password1"})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with(R"({"token":"ey)")) << ok.body;
}

TEST_F(AccountTest, ANameWithoutAccountIsHashedLikeAWrongPassword) {
  makeUser("alice");
  // One hash at a time, busy with someone else's: every login that hashes is refused at once,
  // and one that did not would answer "Invalid Username or Password" first, telling that no
  // account has the name.
  PasswordHasher slow(12, 1, 1);
  AccountServices slowServices{db(), *cache, slow, mx, tokens, secrets};
  auto login = [&](const char* name, const char* secret) {
    http::RequestRequest request;
    request.Username = name;
    request.Password = secret;
    return loginUser(slowServices, request, "client");
  };
  std::thread holder([&] { (void)slow.hashPassword("password1"); });
  while (slow.admittedNow() == 0) std::this_thread::yield();
  for (const char* name : {"alice", "nobody", "nobody@example.com"}) {
    auto answer = login(name, "wrong password");
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().kind, kHasherBusy) << name;
  }
  holder.join();
  for (const char* name : {"alice", "nobody", "NOBODY", "nobody@example.com"}) {
    auto answer = login(name, "wrong password");
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().message, "Invalid Username or Password") << name;
  }
  EXPECT_FALSE(*hasher.isValidPasswordOfNoAccount(""));
  EXPECT_FALSE(*hasher.isValidPasswordOfNoAccount("password1"));
}

TEST(PasswordHasherTest, RefusesCallersBeyondItsBound) {
  PasswordHasher hasher(4, 1, 1);
  auto hash = hasher.hashPassword("password1");
  ASSERT_TRUE(hash.ok());
  // Only the first 72 bytes count.
  std::string longPassword(72, 'x');
  auto longHash = hasher.hashPassword(longPassword + "tail");
  EXPECT_TRUE(*hasher.isValidPassword(longPassword + "other", *longHash));
  EXPECT_FALSE(*hasher.isValidPassword("password1", ""));
  EXPECT_FALSE(*hasher.isValidPassword("password1", "abJnggxhB/yWI"));  // DES, never accepted

  // With one admitted caller busy, a second is refused at once rather than queued.
  PasswordHasher slow(12, 1, 1);
  std::thread first([&] { (void)slow.hashPassword("password1"); });
  while (slow.admittedNow() == 0) std::this_thread::yield();
  auto second = slow.hashPassword("password2");
  first.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, kHasherBusy);
  EXPECT_EQ(slow.admittedNow(), 0u);
  EXPECT_TRUE(PasswordHasher(4, 1, 1).hashPassword("password3").ok());
}

TEST(PasswordHasherTest, OneClientOrOneAccountHoldsOnlyItsShare) {
  // Five places, two for any one client or account, one hash at a time: the slow hashes of
  // the holders keep their places taken while the others ask.
  PasswordHasher slow(12, 1, 5, 2);
  std::vector<std::thread> holders;
  auto hold = [&](std::string client, std::string account) {
    unsigned before = slow.admittedNow();
    holders.emplace_back([&slow, client, account] {
      EXPECT_TRUE(slow.hashPassword("password1", {client, account}).ok()) << client;
    });
    while (slow.admittedNow() == before) std::this_thread::yield();
  };
  hold("flooder", "");
  hold("flooder", "");
  hold("other1", "victim");
  hold("other2", "victim");
  const HashClaimant refusedAtOnce[] = {
      {"flooder", ""},         // the address's share is full
      {"flooder", "someone"},  // whichever account it names
      {"other3", "victim"},    // the account's share is full, from any address
  };
  for (const auto& who : refusedAtOnce) {
    auto answer = slow.hashPassword("password2", who);
    ASSERT_FALSE(answer.ok()) << who.client << " " << who.account;
    EXPECT_EQ(answer.error().kind, kHasherBusy);
  }
  EXPECT_EQ(slow.admittedForClient("flooder"), 2u);
  hold("other3", "someone");
  // Now the total is reached too.
  EXPECT_FALSE(slow.hashPassword("password2", {"other4", ""}).ok());
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(slow.admittedNow(), 0u);
}

}  // namespace
}  // namespace tunelark::accounts
