// The reset routes on the real binary: a mail to a fake SendGrid, the mailed link's token
// checked and used, and a login with the new password.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include <re2/re2.h>

#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

// The captured output is searched for this value at the end, so it must be a string that the
// service would not print for another reason.
constexpr const char* kKey = "SG.route-test-key";

TEST(PasswordResetRoutesTest, AMailedTokenSetsANewPassword) {
  FakeHttpServer sendgrid;
  // SendGrid accepts a mail with status 202 and an empty body, and the service has to count that
  // as sent.
  sendgrid.route("POST", "/v3/mail/send", ScriptedResponse{202, {}, ""});
  ServiceSandbox sandbox;
  auto settings = sandbox.settings();
  settings["SENDGRID_API_URL"] = sendgrid.url();
  settings["SENDGRID_API_KEY"] = kKey;
  settings["TUNELARK_DOMAIN"] = "https://tunelark.example";
  settings["MAIL_FROM_ADDRESS"] = "noreply@example.com";
  // The settings have to be written before the process below starts in this directory, or it would
  // not pick up the fake mail server.
  sandbox.writeDotenv(settings);
  ServiceProcess service(sandbox.directory(), {});
  ASSERT_TRUE(service.waitUntilServing(sandbox.port())) << service.standardError();
  unsigned short port = sandbox.port();

  ASSERT_EQ(httpRequest(port, "POST", "/api/v1/register",
                        R"({"username":"alice","password":"password1"})")
                .body,
            R"({"message":"User created succesfully. You may now login"})");
  // Registering with an address involves an MX look-up, so alice registers without one and her
  // address is put straight into the table.
  ASSERT_TRUE(sandbox.database()
                  .db()
                  .query("UPDATE `users` SET `email` = 'alice@example.com' WHERE `username` = "
                         "'alice'")
                  .ok());

  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/sendreset", R"({"email":"alice@example.com"})").body,
            R"({"message":"Password reset email sent"})");
  auto mails = sendgrid.requestsTo("/v3/mail/send");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].headers.value("Authorization"), std::string("Bearer ") + kKey);
  auto mail = boost::json::parse(mails[0].body).as_object();
  std::string content(mail["content"].as_array()[0].as_object()["value"].as_string());
  std::string token;
  ASSERT_TRUE(re2::RE2::PartialMatch(
      content,
      "^Someone at 127.0.0.1 has request a password reset for alice.\n"
      "Click the following link to reset your password: "
      "https://tunelark.example/reset/([A-Za-z]{16})\n\nThis is link is valid for 1 hour$",
      &token))
      << content;

  // Without a password the route only reports whether the token is valid. It does not use the
  // token up, as the next request still sets a password with it.
  std::string tokenBody = R"({"token":")" + token + R"("})";
  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/resetpassword", tokenBody).body,
            R"({"valid":true})");
  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/resetpassword",
                        R"({"token":")" + token + R"(","password":"password2"})")
                .body,
            R"({"message":"Password updated successfully!"})");
  // Setting the password spent the token, so the same check now answers with an empty object.
  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/resetpassword", tokenBody).body, "{}");
  // The old password must stop working as well as the new one starting to.
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/v1/login", R"({"username":"alice","password":"password1"})")
          .body,
      R"({"error":"Invalid Username or Password"})");
  EXPECT_NE(
      httpRequest(port, "POST", "/api/v1/login", R"({"username":"alice","password":"password2"})")
          .body.find(R"("token")"),
      std::string::npos);

  // A refused mail is not reported as sent, and the key stays out of the log.
  sendgrid.route("POST", "/v3/mail/send",
                 jsonResponse(R"({"errors":[{"message":"The provided authorization grant is )"
                              R"(invalid, expired, or revoked","field":null,"help":null}]})",
                              401));
  EXPECT_EQ(httpRequest(port, "POST", "/api/v1/sendreset", R"({"email":"alice@example.com"})").body,
            R"({"error":"Failed to send email"})");
  // The process is stopped and waited for before its output is searched, so that lines written
  // during shutdown are included.
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  // The log names the status SendGrid answered with, which lets an operator find the cause that
  // the client's message leaves out.
  EXPECT_NE(service.standardError().find("status 401"), std::string::npos)
      << service.standardError();
  EXPECT_EQ(service.standardError().find(kKey), std::string::npos);
  EXPECT_EQ(service.standardOutput().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace tunelark::testing
