// The route wrapper of the pool's bound against the real MariaDB: a request that only reads
// borrows as a reader, and one that found no connection in time is answered 503 in its API's
// envelope with Retry-After, whatever failure its handler gave.
#include "app/pool_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "http/responses.h"
#include "support/test_database.h"

namespace tunelark::app {
namespace {

TEST(PoolAnswerTest, ARequestThePoolRefusesIsAnswered503InItsApisEnvelope) {
  testing::TestDatabase test(false);
  store::DatabaseOptions options = test.options();
  options.maxOpen = 2;
  options.writeReserve = 1;
  options.borrowTimeout = std::chrono::milliseconds(100);
  auto db = store::Database::open(options).value();
  // A slow read holds the reads' whole share.
  std::optional<store::Transaction> slowRead;
  {
    store::BorrowScope reading(store::BorrowClass::kRead);
    slowRead = db->begin().value();
  }

  struct Case {
    const char* method;
    const char* target;
    int ownFailure;  // the status the handler answers when its statement fails
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/tracks/x", 500, 503,
       R"({"error":"The server is too busy to answer now; try again in a few seconds"})"},
      {"GET", "/apis/listenbrainz/1/user/a/listens", 500, 503,
       R"({"code":503,"error":"The server is receiving too much at once. Please try again."})"},
      {"GET", "/1/user/a/listens", 500, 503,
       R"({"code":503,"error":"The server is receiving too much at once. Please try again."})"},
      {"GET", "/apis/lastfm/2.0/?method=user.getInfo", 503, 503, "the protocol's own"},
      {"HEAD", "/api/v1/tracks/x", 500, 503,
       R"({"error":"The server is too busy to answer now; try again in a few seconds"})"},
      // A write may take the connection kept for writes.
      {"POST", "/api/v1/ingress/jellyfin", 500, 200, "stored"},
  };
  for (const Case& c : cases) {
    http::Handler handler = poolBound([&db, &c](const http::Request&) {
      if (db->query("SELECT 1").ok()) return http::throwOkMessage("stored");
      http::Response failed = http::plainTextError(c.ownFailure, "the protocol's own");
      failed.body.pop_back();
      return failed;
    });
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    http::Response answer = handler(request);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, R"({"message":"stored"})") << c.target;
      EXPECT_FALSE(answer.headers.has("Retry-After")) << c.target;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.target;
      EXPECT_EQ(answer.headers.value("Retry-After"), "10") << c.target;
    }
  }
  EXPECT_EQ(db->borrowTimeouts(), 5u);
}

}  // namespace
}  // namespace tunelark::app
