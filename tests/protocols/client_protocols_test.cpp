// The three client protocols side by side on the real binary, one account speaking each:
// what each answers when a read of the account fails, and how each counts what it refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "ingest/dedup_key.h"
#include "platform/http_client.h"
#include "protocols/lastfm.h"
#include "protocols/protocol_service.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

// The one secret the account has here: the tests below use it for the Audioscrobbler handshake, as
// the password of a Last.fm login and in the ListenBrainz Authorization header.
constexpr const char* kToken = "lookupTokenAbcdefghijklmnopqrstu";

class ClientProtocolsTest : public ProtocolServiceTest {
 protected:
  ClientProtocolsTest() : ProtocolServiceTest("dave", kToken) {}

  // The session key of a successful Audioscrobbler handshake at `t`.
  std::string scrobblerSession(const std::string& t) {
    // The check is an EXPECT because ASSERT needs a function that returns void. After a refused
    // handshake the method therefore still returns text, which is no session key, and the requests
    // built with it fail in turn.
    auto answer = httpRequest(sandbox_.port(), "GET", handshake(t)).body;
    EXPECT_TRUE(answer.starts_with("OK\n")) << answer;
    // Skips the three characters of "OK\n" and takes the 64 of the key on the next line. An answer
    // shorter than three characters makes substr throw.
    return answer.substr(3, 64);
  }
  static std::string handshake(const std::string& t) { return handshakeTarget("dave", kToken, t); }

  std::string lastFmForm(std::vector<std::pair<std::string, std::string>> params) const {
    return signedLastFmForm(std::move(params));
  }
};

TEST_F(ClientProtocolsTest, AFailedLookUpIsEachProtocolsTemporaryFailure) {
  const std::string t = std::to_string(unixNow());
  // The handshake reads the account too, so the session has to be opened while `users` is still in
  // place.
  const std::string session = scrobblerSession(t);
  // The session key has the right length but was not handed out by a login. Error 16 is expected
  // and not error 9, so a look-up that fails must not be reported as an invalid session.
  const std::string lastFmScrobble = lastFmForm({{"method", "track.scrobble"},
                                                 {"sk", std::string(64, '0')},
                                                 {"artist", "A"},
                                                 {"track", "T"},
                                                 {"timestamp", t},
                                                 {"format", "json"}});

  // With the table renamed each read of it is an SQL error, not an empty result. ASSERT stops here
  // because the cases mean nothing while the table can still be read.
  ASSERT_TRUE(db().query("RENAME TABLE `users` TO `users_away`").ok());
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    // Audioscrobbler reports its failure in the body under status 200, while Last.fm and
    // ListenBrainz answer 503, so a case has to check both status and text.
    int status;
    std::string answer;
  } cases[] = {
      {"GET", handshake(t), "", 200, "FAILED Temporary server failure\n"},
      {"POST", "/apis/audioscrobbler/submission",
       fmt::format("s={}&a[0]=A&t[0]=T&i[0]={}", session, t), 200,
       "FAILED Temporary server failure\n"},
      {"POST", "/apis/audioscrobbler/nowplaying", fmt::format("s={}&a=A&t=T", session), 200,
       "FAILED Temporary server failure\n"},
      {"POST", "/2.0/", lastFmScrobble, 503,
       R"({"error":16,"message":"There was a temporary error processing your request. Please try again"})"},
      {"POST", "/apis/listenbrainz/1/submit-listens",
       R"({"listen_type":"single","payload":[{"listened_at":)" + t +
           R"(,"track_metadata":{"artist_name":"A","track_name":"T"}}]})",
       503, R"({"code":503,"error":"The token could not be checked. Please try again."})"},
      {"GET", "/apis/listenbrainz/1/validate-token", "", 503,
       R"({"code":503,"error":"The token could not be checked. Please try again."})"},
      {"GET", "/1/user/dave/listens", "", 503,
       R"({"code":503,"error":"The token could not be checked. Please try again."})"},
  };
  // The checks in the loop are EXPECTs, so a wrong answer does not leave the test before the table
  // has its name back.
  for (const auto& c : cases) {
    http::Headers headers;
    headers.add("Authorization", std::string("Token ") + kToken);
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    auto answer = httpRequest(sandbox_.port(), c.method, c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.answer) << c.target;
  }
  ASSERT_TRUE(db().query("RENAME TABLE `users_away` TO `users`").ok());
  // Three of the cases carry a complete listen, and none of them may have been stored behind the
  // failure answer.
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM `scrobbles`"), 0);
}

// Each entry refused while its batch is read counts as refused, by its protocol; a refused
// ListenBrainz submission, refused whole, counts once.
TEST_F(ClientProtocolsTest, RefusedEntriesAreCountedBySource) {
  const std::string t = std::to_string(unixNow());
  http::Headers headers;
  headers.add("Content-Type", "application/x-www-form-urlencoded");
  headers.add("Authorization", std::string("Token ") + kToken);
  // Entry 0 is complete, entry 1 has no t[1], and entry 2 has a time in 1999. The answer is still
  // OK for the whole batch, so the two refusals show only in the metrics below.
  auto sent = httpRequest(sandbox_.port(), "POST", "/apis/audioscrobbler/submission",
                          fmt::format("s={}&a[0]=A&t[0]=Kept&i[0]={}&a[1]=A&i[1]={}&a[2]=A&t[2]=Old"
                                      "&i[2]=945000000",
                                      scrobblerSession(t), t, t),
                          headers);
  EXPECT_EQ(sent.body, "OK\n");
  auto sessionAnswer = httpRequest(sandbox_.port(), "POST", "/2.0/",
                                   lastFmForm({{"method", "auth.getMobileSession"},
                                               {"username", "dave"},
                                               {"password", kToken},
                                               {"format", "json"}}),
                                   headers);
  auto key = sessionAnswer.body.find("\"key\":\"");
  // Must stop here when nothing is found: npos + 7 wraps round to 6, and substr would cut a wrong
  // key without complaint. The 7 is the length of the searched text.
  ASSERT_NE(key, std::string::npos) << sessionAnswer.body;
  auto scrobbled = httpRequest(sandbox_.port(), "POST", "/2.0/",
                               lastFmForm({{"method", "track.scrobble"},
                                           {"sk", sessionAnswer.body.substr(key + 7, 64)},
                                           {"artist[0]", "A"},
                                           {"track[0]", "Kept too"},
                                           {"timestamp[0]", t},
                                           {"artist[1]", ""},
                                           {"track[1]", "T"},
                                           {"timestamp[1]", t},
                                           {"format", "json"}}),
                               headers);
  EXPECT_NE(scrobbled.body.find(R"("accepted":1,"ignored":1)"), std::string::npos)
      << scrobbled.body;
  // A listened_at of 1 is one second after the epoch, and it refuses the submission with status
  // 400.
  auto refused = httpRequest(sandbox_.port(), "POST", "/1/submit-listens",
                             R"({"listen_type":"single","payload":[{"listened_at":1,)"
                             R"("track_metadata":{"artist_name":"A","track_name":"T"}}]})",
                             headers);
  EXPECT_EQ(refused.status, 400);

  const std::string metrics = httpRequest(sandbox_.port(), "GET", "/metrics").body;
  // The numbers are exact totals, so a refusal added above has to be added here. Only the first
  // entry names std::pair, which fixes the element type for the others.
  for (const auto& [line, count] : {
           std::pair{R"(tunelark_listens_total{source="audioscrobbler",outcome="refused"})", 2},
           {R"(tunelark_listens_total{source="lastfm",outcome="refused"})", 1},
           {R"(tunelark_listens_total{source="listenbrainz",outcome="refused"})", 1},
       }) {
    // The line break belongs to the search: without it an expected 2 would also match a count of
    // 20.
    EXPECT_NE(metrics.find(fmt::format("{} {}\n", line, count)), std::string::npos) << line << "\n"
                                                                                    << metrics;
  }
}

}  // namespace
}  // namespace tunelark::testing
