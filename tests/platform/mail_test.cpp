#include "platform/mail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "support/fake_http_server.h"
#include "support/service_sandbox.h"

namespace tunelark::platform {
namespace {

using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::ScriptedResponse;

constexpr const char* kKey = "SG.secret-key-value";

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TUNELARK_SOURCE_DIR) + "/tests/platform/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SendGridTest : public ::testing::Test {
 protected:
  SendGridOptions options() const {
    return {server.url(), kKey, "TuneLark", "noreply@tunelark.example"};
  }

  FakeHttpServer server;
  CurlHttpClient http;
};

TEST_F(SendGridTest, PostsOnePlainTextMailWithTheBearerKey) {
  server.route("POST", "/v3/mail/send", ScriptedResponse{202, {}, ""});
  SendGridMailer mailer(http, options());
  Status sent = mailer.sendEmail("alice", "alice@example.com", "Subject", "line one\nline two");
  ASSERT_TRUE(sent.ok()) << sent.error().message;

  auto requests = server.requestsTo("/v3/mail/send");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.value("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].headers.value("Accept"), "application/json");
  EXPECT_EQ(requests[0].headers.value("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(requests[0].body),
            boost::json::parse(R"({"personalizations":[{"to":[{"email":"alice@example.com",
              "name":"alice"}]}],"from":{"email":"noreply@tunelark.example","name":"TuneLark"},
              "subject":"Subject","content":[{"type":"text/plain","value":"line one\nline two"}]})"));
}

TEST_F(SendGridTest, ARefusalNamesStatusAndSendGridsTextButNeverTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {401, readFixture("sendgrid-error.json"),
       "sendgrid: status 401: The provided authorization grant is invalid, expired, or revoked"},
      {400,
       R"({"errors":[{"message":"The from address does not match a verified Sender Identity",)"
       R"("field":"from","help":null},{"message":"bad )" +
           std::string(kKey) + R"(","field":null,"help":null}]})",
       "sendgrid: status 400: The from address does not match a verified Sender Identity; bad "
       "[redacted]"},
      {500, "upstream broke", "sendgrid: status 500: upstream broke"},
  };
  for (const auto& c : cases) {
    server.route("POST", "/v3/mail/send", jsonResponse(c.body, c.status));
    SendGridMailer mailer(http, options());
    Status sent = mailer.sendEmail("alice", "alice@example.com", "Subject", "text");
    ASSERT_FALSE(sent.ok()) << c.status;
    EXPECT_EQ(sent.error().kind, kMailRefused) << c.status;
    EXPECT_EQ(sent.error().message, c.expected) << c.status;
  }
}

TEST_F(SendGridTest, AKeyInsideTheRedactionMarkIsScrubbedOnce) {
  server.route("POST", "/v3/mail/send", jsonResponse("bad red key", 400));
  SendGridOptions shortKey = options();
  shortKey.apiKey = "red";
  SendGridMailer mailer(http, shortKey);
  Status sent = mailer.sendEmail("alice", "alice@example.com", "Subject", "text");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "sendgrid: status 400: bad [redacted] key");
}

TEST_F(SendGridTest, AKeyAcrossTheCutOfALongAnswerLeavesNoPartOfItself) {
  server.route("POST", "/v3/mail/send",
               jsonResponse(std::string(500, 'x') + kKey + std::string(100, 'y'), 500));
  SendGridMailer mailer(http, options());
  Status sent = mailer.sendEmail("alice", "alice@example.com", "Subject", "text");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message,
            "sendgrid: status 500: " + std::string(500, 'x') + "[redacted]yy...");
}

TEST_F(SendGridTest, AnUnreachableServiceIsATransportError) {
  SendGridOptions unreachable = options();
  // Nothing listens on a port that was free a moment ago.
  unreachable.apiUrl = "http://127.0.0.1:" + std::to_string(testing::freePort());
  SendGridMailer mailer(http, unreachable);
  Status sent = mailer.sendEmail("alice", "alice@example.com", "Subject", "text");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, kMailTransport);
  EXPECT_EQ(sent.error().message.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace tunelark::platform
