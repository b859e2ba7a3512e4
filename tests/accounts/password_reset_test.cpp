#include "accounts/password_reset.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <re2/re2.h>

#include "accounts/account_fixture.h"
#include "accounts/login_tokens.h"
#include "http/request_body.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "support/fake_http_server.h"
#include "support/service_sandbox.h"

namespace tunelark::accounts {
namespace {

using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::ScriptedResponse;

constexpr const char* kDomain = "https://tunelark.example";
constexpr const char* kKey = "SG.reset-test-key";

// The refresh token an access token carries.
std::string refreshTokenOf(const std::string& accessToken) {
  size_t begin = accessToken.find('.') + 1;
  auto claims =
      platform::base64UrlDecode(accessToken.substr(begin, accessToken.rfind('.') - begin));
  return std::string(boost::json::parse(*claims).as_object().at("refresh_token").as_string());
}

struct Mail {
  std::string toEmail;
  std::string toName;
  std::string fromEmail;
  std::string subject;
  std::string type;
  std::string content;
};

class PasswordResetTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    sendgrid.route("POST", "/v3/mail/send", ScriptedResponse{202, {}, ""});
    mailer = std::make_unique<platform::SendGridMailer>(
        http, platform::SendGridOptions{sendgrid.url(), kKey, "TuneLark", "noreply@example.com"});
    reset = std::make_unique<ResetServices>(ResetServices{*services, *mailer, kDomain});
  }

  std::string sendReset(const std::string& body, const ClientAddress& ip = kAddress) {
    return handleSendReset(*reset, testing::jsonRequest("POST", body), ip).body;
  }

  http::Response resetPasswordAnswer(const std::string& body) {
    return handleResetPassword(*services, testing::jsonRequest("POST", body));
  }
  std::string resetWith(const std::string& token, const std::string& password) {
    return resetPasswordAnswer(R"({"token":")" + token + R"(","password":")" + password + R"("})")
        .body;
  }
  std::string check(const std::string& token) {
    return resetPasswordAnswer(R"({"token":")" + token + R"("})").body;
  }

  std::vector<Mail> mails() {
    std::vector<Mail> result;
    for (const auto& request : sendgrid.requestsTo("/v3/mail/send")) {
      auto body = boost::json::parse(request.body).as_object();
      const auto& to = body["personalizations"].as_array()[0].as_object()["to"].as_array()[0];
      const auto& part = body["content"].as_array()[0].as_object();
      result.push_back({std::string(to.as_object().at("email").as_string()),
                        std::string(to.as_object().at("name").as_string()),
                        std::string(body["from"].as_object()["email"].as_string()),
                        std::string(body["subject"].as_string()),
                        std::string(part.at("type").as_string()),
                        std::string(part.at("value").as_string())});
    }
    return result;
  }

  // The token of the latest mail's link.
  std::string mailedToken() {
    auto sent = mails();
    if (sent.empty()) return "";
    std::string token;
    re2::RE2::PartialMatch(sent.back().content, "/reset/([A-Za-z]+)\n", &token);
    return token;
  }

  std::int64_t count(const std::string& sql, const std::string& uuid) {
    const store::SqlParam params[] = {uuid};
    return *store::getDbCount(db(), sql, params);
  }

  FakeHttpServer sendgrid;
  platform::CurlHttpClient http;
  std::unique_ptr<platform::SendGridMailer> mailer;
  std::unique_ptr<ResetServices> reset;
};

TEST_F(PasswordResetTest, MailsTheLinkInTheExactFormat) {
  User alice = makeUser("alice", "alice@example.com");
  EXPECT_EQ(sendReset(R"({"EMAIL":"alice@example.com","other":1})"),
            R"({"message":"Password reset email sent"})");
  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  std::string token = mailedToken();
  ASSERT_EQ(token.size(), 16u);
  EXPECT_EQ(sent[0].toEmail, "alice@example.com");
  EXPECT_EQ(sent[0].toName, "alice");
  EXPECT_EQ(sent[0].fromEmail, "noreply@example.com");
  EXPECT_EQ(sent[0].subject, "TuneLark - Password Reset");
  EXPECT_EQ(sent[0].type, "text/plain");
  EXPECT_EQ(sent[0].content,
            "Someone at 127.0.0.1 has request a password reset for alice.\nClick the following "
            "link to reset your password: https://tunelark.example/reset/" +
                token + "\n\nThis is link is valid for 1 hour");
  // Only the digest is stored.
  auto stored = db().query("SELECT `token` FROM `resettoken`");
  ASSERT_EQ(stored->rows.size(), 1u);
  EXPECT_EQ(stored->rows[0].text(0), platform::sha256Hex(token));

  // The address as text, or "unknown" when the request's address did not parse.
  const std::pair<ClientAddress, std::string> addresses[] = {
      {std::nullopt, "Someone at unknown has"},
      {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), "Someone at 2001:db8::1 has"},
  };
  for (const auto& [ip, start] : addresses) {
    sendReset(R"({"email":"alice@example.com"})", ip);
    EXPECT_TRUE(mails().back().content.starts_with(start)) << mails().back().content;
  }
  // With no domain configured the link starts with "/reset/".
  reset->tunelarkDomain = "";
  sendReset(R"({"email":"alice@example.com"})");
  EXPECT_NE(mails().back().content.find("password: /reset/" + mailedToken() + "\n"),
            std::string::npos);
}

TEST_F(PasswordResetTest, SendResetFailureTable) {
  User alice = makeUser("alice", "alice@example.com");
  User noAddress = makeUser("noaddress");
  User gone = makeUser("gone", "gone@example.com");
  setColumn(gone, "active", 0);
  http::RequestRequest ignored;
  std::string decoderText = http::decodeRequestRequest("{not json", ignored).error().message;

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"{not json", 400, "{\"error\":\"" + decoderText + "\"}\n"},
      {R"({"email":""})", 200, R"({"error":"Invalid Email"})"},
      {R"({})", 200, R"({"error":"Invalid Email"})"},
      {R"({"email":"nobody@example.com"})", 200, R"({"error":"Invalid Email"})"},
      {R"({"email":"gone@example.com"})", 200, R"({"error":"Invalid Email"})"},
      // Blank addresses: the column pads with spaces, so " " would equal the empty address
      // of an account that has none.
      {R"({"email":" "})", 200, R"({"error":"Invalid Email"})"},
      {R"({"email":"   "})", 200, R"({"error":"Invalid Email"})"},
      {R"({"email":"\t"})", 200, R"({"error":"Invalid Email"})"},
  };
  for (const auto& c : cases) {
    auto answer = handleSendReset(*reset, testing::jsonRequest("POST", c.body), kAddress);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  EXPECT_TRUE(mails().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM `resettoken` WHERE `user` = UUID_TO_BIN(?, true)",
                  noAddress.UUID),
            0);

  // SendGrid refuses (wrong key): not reported as sent, logged with status and SendGrid's
  // text but never the key; the stored token stays.
  sendgrid.route("POST", "/v3/mail/send",
                 jsonResponse(R"({"errors":[{"message":"The provided authorization grant is )"
                              R"(invalid, expired, or revoked","field":null,"help":null}]})",
                              401));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sendReset(R"({"email":"alice@example.com"})"), R"({"error":"Failed to send email"})");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("status 401: The provided authorization grant is invalid, expired, or "
                     "revoked"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(check(mailedToken()), R"({"valid":true})");

  // SendGrid unreachable: the transport's text.
  platform::HttpRequest probe;
  probe.method = "POST";
  std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::freePort());
  probe.url = unreachable + "/v3/mail/send";
  std::string transportText = http.send(probe).error().message;
  platform::SendGridMailer offline(http, {unreachable, kKey, "TuneLark", "noreply@example.com"});
  ResetServices offlineReset{*services, offline, kDomain};
  auto answer = handleSendReset(
      offlineReset, testing::jsonRequest("POST", R"({"email":"alice@example.com"})"), kAddress);
  EXPECT_EQ(answer.body, R"({"error":")" + transportText + R"("})");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM `resettoken` WHERE `user` = UUID_TO_BIN(?, true)", alice.UUID),
      1);

  // Storing the token fails: no mail, and not the database's text, which is for the log.
  sendgrid.clearRequests();
  ASSERT_TRUE(db().query("DROP TABLE `resettoken`").ok());
  EXPECT_EQ(sendReset(R"({"email":"alice@example.com"})"), R"({"error":"Failed to send email"})");
  EXPECT_TRUE(mails().empty());
}

TEST_F(PasswordResetTest, OnlyTheLatestTokenWorksAndOnlyOnce) {
  User alice = makeUser("alice", "alice@example.com", "oldpassword");
  auto session = generateJWTToken(*services, alice, "");
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(count("SELECT COUNT(*) FROM `refresh_tokens` WHERE `user` = UUID_TO_BIN(?, true)",
                  alice.UUID),
            1);

  sendReset(R"({"email":"alice@example.com"})");
  std::string first = mailedToken();
  sendReset(R"({"email":"alice@example.com"})");
  std::string second = mailedToken();
  ASSERT_NE(first, second);
  EXPECT_EQ(check(first), "{}");
  EXPECT_EQ(resetWith(first, "newpassword"), R"({"error":"Invalid Token"})");
  EXPECT_EQ(check(second), R"({"valid":true})");

  EXPECT_EQ(resetWith(second, "newpassword"), R"({"message":"Password updated successfully!"})");
  EXPECT_EQ(resetWith(second, "otherpassword"), R"({"error":"Invalid Token"})");
  EXPECT_EQ(check(second), "{}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM `refresh_tokens` WHERE `user` = UUID_TO_BIN(?, true)",
                  alice.UUID),
            0);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM `resettoken` WHERE `user` = UUID_TO_BIN(?, true)", alice.UUID),
      0);

  http::RequestRequest login;
  login.Username = "alice";
  login.Password = "oldpassword";
  auto old = loginUser(*services, login);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "Invalid Username or Password");
  login.Password = "newpassword";
  EXPECT_TRUE(loginUser(*services, login).ok());
}

TEST_F(PasswordResetTest, ASessionBeingOpenedWithTheOldPasswordDoesNotSurviveTheReset) {
  User alice = makeUser("alice", "alice@example.com", "oldpassword");
  auto session = generateJWTToken(*services, alice, "");
  ASSERT_TRUE(session.ok());
  const std::string refreshToken = refreshTokenOf(*session);
  // A login has read the account and checked "oldpassword" against its hash, and a refresh
  // has found its token good; both are about to issue tokens when the reset goes through.
  auto checkedByLogin = getUserByUsername(db(), "alice");
  ASSERT_TRUE(checkedByLogin.ok());
  ASSERT_TRUE(*hasher.isValidPassword("oldpassword", checkedByLogin->Password));
  auto checkedByRefresh = isValidRefreshToken(db(), refreshToken, services->now());
  ASSERT_TRUE(checkedByRefresh.ok());

  sendReset(R"({"email":"alice@example.com"})");
  ASSERT_EQ(resetWith(mailedToken(), "newpassword"),
            R"({"message":"Password updated successfully!"})");

  auto lateLogin = generateJWTToken(*services, *checkedByLogin, "");
  ASSERT_FALSE(lateLogin.ok());
  EXPECT_EQ(lateLogin.error().kind, kSessionEnded);
  auto lateRefresh = generateJWTToken(*services, *checkedByRefresh, refreshToken);
  ASSERT_FALSE(lateRefresh.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM `refresh_tokens` WHERE `user` = UUID_TO_BIN(?, true)",
                  alice.UUID),
            0);

  // The new password opens a session as before.
  http::RequestRequest login;
  login.Username = "alice";
  login.Password = "newpassword";
  EXPECT_TRUE(loginUser(*services, login).ok());
}

TEST_F(PasswordResetTest, ResetPasswordFailureTable) {
  User alice = makeUser("alice", "alice@example.com");
  sendReset(R"({"email":"alice@example.com"})");
  const std::string good = mailedToken();
  User gone = makeUser("gone", "gone@example.com");
  sendReset(R"({"email":"gone@example.com"})");
  const std::string inactive = mailedToken();
  setColumn(gone, "active", 0);

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"nope", 400, R"({"error":"Invalid JSON"})"},
      {"[1]", 400, R"({"error":"Invalid JSON"})"},
      {R"({"token":")" + good + R"(","password":"1234567"})", 200,
       R"({"error":"Password must be at least 8 characters"})"},
      // A password that is not a string is empty; the length comes before the token.
      {R"({"token":")" + good + R"(","password":12345678})", 200,
       R"({"error":"Password must be at least 8 characters"})"},
      {R"({"token":"nosuchtoken","password":"1234567"})", 200,
       R"({"error":"Password must be at least 8 characters"})"},
      // bcrypt would ignore everything from the NUL on; the character test comes before the
      // token too.
      {R"({"token":")" + good + R"(","password":"\u0000secret1"})", 200,
       R"({"error":"Password contains an invalid character"})"},
      {R"({"token":"nosuchtoken","password":"longenough\u0000"})", 200,
       R"({"error":"Password contains an invalid character"})"},
      {R"({"token":"nosuchtokenatall","password":"longenough"})", 200,
       R"({"error":"Invalid Token"})"},
      {R"({"token":123,"password":"longenough"})", 200, R"({"error":"Invalid Token"})"},
      {R"({"password":"longenough"})", 200, R"({"error":"Invalid Token"})"},
      {R"({"token":")" + inactive + R"(","password":"longenough"})", 200,
       R"({"error":"Invalid Token"})"},
      // Link checks: a null password is one, and so is a body without a token.
      {R"({"token":")" + good + R"(","password":null})", 200, R"({"valid":true})"},
      {R"({"token":")" + good + R"("})", 200, R"({"valid":true})"},
      {R"({"token":"nosuchtokenatall"})", 200, "{}"},
      {R"({"token":["x"]})", 200, "{}"},
      {"{}", 200, "{}"},
      {"null", 200, "{}"},
  };
  for (const auto& c : cases) {
    auto answer = resetPasswordAnswer(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }

  // The update fails: nothing changes, and the token still serves.
  ASSERT_TRUE(db().query("CREATE TRIGGER `refuse_password` BEFORE UPDATE ON `users` FOR EACH ROW "
                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
                  .ok());
  EXPECT_EQ(resetWith(good, "longenough"), R"({"error":"Failed to update password"})");
  ASSERT_TRUE(db().query("DROP TRIGGER `refuse_password`").ok());
  EXPECT_EQ(check(good), R"({"valid":true})");

  // The count fails.
  ASSERT_TRUE(db().query("DROP TABLE `resettoken`").ok());
  EXPECT_EQ(check(good), R"({"error":"Error fetching data"})");
}

TEST_F(PasswordResetTest, ExpiryFollowsTheDatabaseClockAndTheCleanUpTakesOnlyExpiredTokens) {
  User alice = makeUser("alice", "alice@example.com");
  User bob = makeUser("bob", "bob@example.com");
  sendReset(R"({"email":"alice@example.com"})");
  std::string expired = mailedToken();
  sendReset(R"({"email":"bob@example.com"})");
  std::string live = mailedToken();

  // Issued for one hour by the database's clock.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `resettoken` WHERE `user` = UUID_TO_BIN(?, true) AND "
                  "`expiry` BETWEEN NOW() + INTERVAL 59 MINUTE AND NOW() + INTERVAL 61 MINUTE",
                  alice.UUID),
            1);
  // One hour and one second old.
  ASSERT_TRUE(db().query("UPDATE `resettoken` SET `expiry` = NOW() - INTERVAL 1 SECOND WHERE "
                         "`user` = UUID_TO_BIN(?, true)",
                         {alice.UUID})
                  .ok());
  EXPECT_EQ(check(expired), "{}");
  EXPECT_EQ(resetWith(expired, "longenough"), R"({"error":"Invalid Token"})");

  // The hourly job cleans up under its lease: nothing while the lease has passed to another
  // instance, the expired token under the lease it holds.
  ASSERT_TRUE(db().query("INSERT INTO `job_leases` (`name`, `holder`, `fence`) VALUES "
                         "('reset tokens', 'instance-b', 2)")
                  .ok());
  store::LeaseFence passed("reset tokens", "instance-a", 1);
  clearOldResetTokens(db(), passed);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM `resettoken`"), 2);
  store::LeaseFence held("reset tokens", "instance-b", 2);
  clearOldResetTokens(db(), held);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM `resettoken`"), 1);
  EXPECT_EQ(check(live), R"({"valid":true})");
}

}  // namespace
}  // namespace tunelark::accounts
