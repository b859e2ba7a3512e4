// The route wrapper of the pool's bound against the real MariaDB: a request that only reads
// borrows as a reader, and one that found no connection in time is answered 503 in its API's
// envelope with Retry-After, whatever failure its handler gave.
#include "app/pool_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/test_database.h"

namespace tunelark::app {
namespace {

constexpr const char* kBusy =
    R"({"error":"The server is too busy to answer now; try again in a few seconds"})";
constexpr const char* kListenBrainzBusy =
    R"({"code":503,"error":"The server is receiving too much at once. Please try again."})";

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
    RefusalAnswer words;
    int ownFailure;  // the status the handler answers when its statement fails
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/v1/tracks/x", RefusalAnswer::kServers, 500, 503, kBusy},
      // Some handlers word every failed read as 200 with an error, or as not found.
      {"GET", "/api/v1/albums/x", RefusalAnswer::kServers, 200, 503, kBusy},
      {"GET", "/api/v1/user/x/scrobbles", RefusalAnswer::kServers, 404, 503, kBusy},
      {"HEAD", "/api/v1/tracks/x", RefusalAnswer::kServers, 500, 503, kBusy},
      {"GET", "/apis/listenbrainz/1/user/a/listens", RefusalAnswer::kServers, 500, 503,
       kListenBrainzBusy},
      {"GET", "/1/user/a/listens", RefusalAnswer::kServers, 404, 503, kListenBrainzBusy},
      // An answer that says "try again" already is kept.
      {"GET", "/api/v1/ingress/x", RefusalAnswer::kServers, 503, 503, "handler's own"},
      {"GET", "/apis/lastfm/2.0/?method=user.getInfo", RefusalAnswer::kProtocols, 503, 503,
       "handler's own"},
      {"GET", "/apis/audioscrobbler/?hs=true", RefusalAnswer::kProtocols, 200, 200,
       "handler's own"},
      // A write may take the connection kept for writes.
      {"POST", "/api/v1/ingress/jellyfin", RefusalAnswer::kServers, 500, 200, "stored"},
  };
  for (const Case& c : cases) {
    http::Handler handler = poolBound(
        [&db, &c](const http::Request&) {
          http::Response answer;
          answer.status = c.ownFailure;
          answer.body = "handler's own";
          if (db->query("SELECT 1").ok()) {
            answer.status = 200;
            answer.body = "stored";
          }
          return answer;
        },
        std::nullopt, c.words);
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    http::Response answer = handler(request);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.headers.value("Retry-After"), c.method[0] == 'P' ? "" : "10") << c.target;
  }
  EXPECT_EQ(db->borrowTimeouts(), 9u);
}

}  // namespace
}  // namespace tunelark::app
