// The ListenBrainz API on the real binary, MariaDB and Redis: what a client configured with
// http://HOST:PORT/apis/listenbrainz/ sends and reads back.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/json.h"
#include "protocols/protocol_service.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

namespace json = boost::json;

constexpr const char* kToken = "lbIngestTokenAbcdefghijklmnopqrs";

class ListenBrainzRoutesTest : public ProtocolServiceTest {
 protected:
  ListenBrainzRoutesTest() : ProtocolServiceTest("alice", kToken) {}
  unsigned short port() { return sandbox_.port(); }

  WireResponse submit(const std::string& body, const std::string& authorization = "") {
    http::Headers headers;
    headers.add("Authorization",
                authorization.empty() ? std::string("Token ") + kToken : authorization);
    return httpRequest(port(), "POST", "/apis/listenbrainz/1/submit-listens", body, headers);
  }

  std::int64_t count(const std::string& where = "1") {
    return *store::getDbCount(db(), "SELECT COUNT(*) FROM `scrobbles` WHERE " + where);
  }
};

std::string listen(std::int64_t at, const std::string& track, const std::string& extra = "") {
  return fmt::format(
      R"({{"listened_at":{},"track_metadata":{{"artist_name":"Portishead","track_name":"{}",)"
      R"("release_name":"Dummy","additional_info":{{"duration_ms":305000{}}}}}}})",
      at, track, extra);
}

TEST_F(ListenBrainzRoutesTest, AuthorizationRefusalsAndTokenValidation) {
  struct Case {
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"code":401,"error":"You need to provide an Authorization header."})"},
      {"Bearer x", 401, R"({"code":401,"error":"Provided Authorization header is invalid."})"},
      {"Token", 401, R"({"code":401,"error":"Provided Authorization header is invalid."})"},
      {"Token wrong", 401, R"({"code":401,"error":"Invalid authorization token."})"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (!c.authorization.empty()) headers.add("Authorization", c.authorization);
    auto answer = httpRequest(port(), "POST", "/apis/listenbrainz/1/submit-listens", "{}", headers);
    EXPECT_EQ(answer.status, c.status) << c.authorization;
    EXPECT_EQ(answer.body, c.body) << c.authorization;
    EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
  }

  http::Headers token;
  token.add("Authorization", std::string("token ") + kToken);
  auto valid = httpRequest(port(), "GET", "/apis/listenbrainz/1/validate-token", "", token);
  EXPECT_EQ(valid.body,
            R"({"code":200,"message":"Token valid.","valid":true,"user_name":"alice"})");
  EXPECT_FALSE(valid.headers.value("X-RateLimit-Limit").empty());
  EXPECT_FALSE(valid.headers.value("X-RateLimit-Remaining").empty());
  EXPECT_FALSE(valid.headers.value("X-RateLimit-Reset-In").empty());
  EXPECT_FALSE(valid.headers.value("X-RateLimit-Reset").empty());
  EXPECT_NE(valid.headers.value("Access-Control-Expose-Headers").find("X-RateLimit-Remaining"),
            std::string::npos);
  auto byQuery = httpRequest(port(), "GET",
                             std::string("/apis/listenbrainz/1/validate-token?token=") + kToken);
  EXPECT_EQ(byQuery.body, valid.body);
  auto invalid = httpRequest(port(), "GET", "/apis/listenbrainz/1/validate-token?token=nope");
  EXPECT_EQ(invalid.body, R"({"code":200,"message":"Token invalid.","valid":false})");
  auto none = httpRequest(port(), "GET", "/apis/listenbrainz/1/validate-token");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"code":400,"error":"You need to provide an Authorization token."})");
}

TEST_F(ListenBrainzRoutesTest, ListensAreStoredOnceAndReadBackNewestFirst) {
  std::int64_t at = unixNow() - 3600;
  const std::string mbid = "8f3471b5-7e6a-48da-86a9-c1c07a0f47ae";
  auto single = submit(R"({"listen_type":"single","payload":[)" +
                       listen(at, "Roads", R"(,"recording_mbid":")" + mbid + R"(")") + "]}");
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body, R"({"status":"ok"})");
  // A client's retry, and an import that holds the same listen among new ones.
  EXPECT_EQ(submit(R"({"listen_type":"single","payload":[)" + listen(at, "Roads") + "]}").body,
            R"({"status":"ok"})");
  std::string import = R"({"listen_type":"import","payload":[)" + listen(at + 2, "roads");
  for (int i = 1; i <= 3; ++i) import += "," + listen(at - i * 400, fmt::format("Song {}", i));
  EXPECT_EQ(submit(import + "]}").body, R"({"status":"ok"})");
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(count("`source` = 'listenbrainz'"), 4);
  EXPECT_EQ(*store::getDbCount(db(), "SELECT COUNT(*) FROM `tracks` WHERE `mbid` = '" + mbid + "'"),
            1);

  auto read = httpRequest(port(), "GET", "/apis/listenbrainz/1/user/alice/listens?count=2");
  ASSERT_EQ(read.status, 200) << read.body;
  auto payload = json::parse(read.body).at("payload").as_object();
  EXPECT_EQ(payload.at("count").as_int64(), 2);
  EXPECT_EQ(payload.at("user_id").as_string(), "alice");
  EXPECT_EQ(payload.at("latest_listen_ts").as_int64(), at);
  EXPECT_EQ(payload.at("oldest_listen_ts").as_int64(), at - 1200);
  auto& listens = payload.at("listens").as_array();
  ASSERT_EQ(listens.size(), 2u);
  auto& first = listens[0].as_object();
  EXPECT_EQ(first.at("listened_at").as_int64(), at);
  EXPECT_EQ(first.at("user_name").as_string(), "alice");
  auto& metadata = first.at("track_metadata").as_object();
  EXPECT_EQ(metadata.at("artist_name").as_string(), "Portishead");
  EXPECT_EQ(metadata.at("track_name").as_string(), "Roads");
  EXPECT_EQ(metadata.at("release_name").as_string(), "Dummy");
  auto& info = metadata.at("additional_info").as_object();
  EXPECT_EQ(info.at("recording_mbid").as_string(), mbid);
  EXPECT_EQ(info.at("duration_ms").as_int64(), 305000);
  EXPECT_EQ(listens[1].at("listened_at").as_int64(), at - 400);

  auto older = httpRequest(
      port(), "GET", fmt::format("/apis/listenbrainz/1/user/alice/listens?max_ts={}", at - 400));
  EXPECT_EQ(json::parse(older.body).at("payload").at("count").as_int64(), 2);
  auto newer = httpRequest(
      port(), "GET",
      fmt::format("/apis/listenbrainz/1/user/alice/listens?min_ts={}&count=1", at - 1200));
  auto newerPayload = json::parse(newer.body);
  auto& justAfter = newerPayload.at("payload").at("listens").as_array();
  ASSERT_EQ(justAfter.size(), 1u);
  EXPECT_EQ(justAfter[0].at("listened_at").as_int64(), at - 800);
  for (const char* extreme : {"min_ts=9223372036854775807", "max_ts=9223372036854775807",
                              "count=9223372036854775807", "min_ts=99999999999999999999"}) {
    auto answer = httpRequest(port(), "GET",
                              std::string("/apis/listenbrainz/1/user/alice/listens?") + extreme);
    EXPECT_TRUE(answer.status == 200 || answer.status == 400) << extreme;
  }
  auto negative = httpRequest(port(), "GET", "/apis/listenbrainz/1/user/alice/listens?count=-1");
  EXPECT_EQ(negative.status, 400);
  auto nobody = httpRequest(port(), "GET", "/apis/listenbrainz/1/user/nobody/listens");
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body, R"({"code":404,"error":"Cannot find user: nobody"})");

  // The same play relayed by MultiScrobbler a few seconds off is the listen already stored.
  auto relayed = httpRequest(
      port(), "POST", std::string("/api/v1/ingress/multiscrobbler?key=") + kToken,
      fmt::format(
          R"({{"artists":["Portishead"],"album":"Dummy","track":"Roads","playDate":"{}"}})",
          http::formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(at + 5)))));
  EXPECT_EQ(relayed.body, R"({"message":"success"})");
  EXPECT_EQ(count(), 4);
}

TEST_F(ListenBrainzRoutesTest, PlayingNowIsShownAndRefusalsAreListenBrainzs) {
  auto empty = httpRequest(port(), "GET", "/apis/listenbrainz/1/user/alice/playing-now");
  EXPECT_EQ(empty.body,
            R"({"payload":{"count":0,"user_id":"alice","playing_now":true,"listens":[]}})");
  auto playing = submit(
      R"({"listen_type":"playing_now","payload":[{"track_metadata":{"artist_name":"Portishead",)"
      R"("track_name":"Roads"}}]})");
  EXPECT_EQ(playing.body, R"({"status":"ok"})");
  EXPECT_EQ(count(), 0);
  auto shown = httpRequest(port(), "GET", "/apis/listenbrainz/1/user/alice/playing-now");
  EXPECT_EQ(
      shown.body,
      R"({"payload":{"count":1,"user_id":"alice","playing_now":true,"listens":[{"track_metadata":)"
      R"({"artist_name":"Portishead","track_name":"Roads","additional_info":{}},"user_name":"alice",)"
      R"("playing_now":true}]}})");
  // The same entry on the profile's route: one store for every protocol's now playing.
  EXPECT_EQ(httpRequest(port(), "GET", "/api/v1/profile/alice/playing-now").body,
            R"({"playing_now":{"artist_name":"Portishead","track_name":"Roads",)"
            R"("additional_info":{}}})");

  auto refused = submit(R"({"listen_type":"single","payload":[]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":400,"error":"JSON document does not contain any listens."})");

  // No Content-Type, and Connection: close, as the npm client sends them.
  HttpConnection connection(port());
  std::string body =
      R"({"listen_type":"single","payload":[)" + listen(unixNow() - 100, "Sour Times") + "]}";
  connection.sendRaw(fmt::format(
      "POST /apis/listenbrainz/1/submit-listens HTTP/1.1\r\nHost: x\r\nAuthorization: Token {}\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      kToken, body.size(), body));
  auto answer = connection.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"status":"ok"})");
  EXPECT_TRUE(connection.closedByServer());
  EXPECT_EQ(count(), 1);

  auto unknown = httpRequest(port(), "GET", "/apis/listenbrainz/1/nothing");
  EXPECT_EQ(unknown.status, 404);
  auto wrongMethod = httpRequest(port(), "GET", "/apis/listenbrainz/1/submit-listens");
  EXPECT_EQ(wrongMethod.status, 405);
}

// A client given the server's bare address finds the API where ListenBrainz has it, and a
// write that reaches the front-end is refused, never answered with its page.
TEST_F(ListenBrainzRoutesTest, TheApiIsServedAtTheRootTooAndTheFrontEndTakesNoWrites) {
  const std::string body =
      R"({"listen_type":"single","payload":[)" + listen(unixNow() - 100, "Roads") + "]}";
  http::Headers token;
  token.add("Authorization", std::string("Token ") + kToken);
  auto stored = httpRequest(port(), "POST", "/1/submit-listens/", body, token);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"status":"ok"})");
  EXPECT_FALSE(stored.headers.value("X-RateLimit-Remaining").empty());
  EXPECT_EQ(count(), 1);
  auto valid = httpRequest(port(), "GET", "/1/validate-token", "", token);
  EXPECT_EQ(valid.body,
            R"({"code":200,"message":"Token valid.","valid":true,"user_name":"alice"})");
  auto listens = json::parse(httpRequest(port(), "GET", "/1/user/alice/listens/").body);
  EXPECT_EQ(listens.at("payload").at("count").as_int64(), 1);
  EXPECT_EQ(httpRequest(port(), "GET", "/1/user/alice/playing-now").status, 200);
  // Under both roots, ListenBrainz's refusals, with the allowance its clients read.
  struct Refused {
    std::string method;
    std::string path;
    int status;
    std::string body;
  } refusals[] = {
      {"GET", "/1/submit-listens", 405,
       R"({"code":405,"error":"The method is not allowed for the requested URL."})"},
      {"PUT", "/1/validate-token", 405,
       R"({"code":405,"error":"The method is not allowed for the requested URL."})"},
      {"POST", "/1/user/alice/listens", 405,
       R"({"code":405,"error":"The method is not allowed for the requested URL."})"},
      {"PATCH", "/1/user/alice/playing-now/", 405,
       R"({"code":405,"error":"The method is not allowed for the requested URL."})"},
      {"GET", "/1/nothing", 404, R"({"code":404,"error":"Not found"})"},
      {"GET", "/1/user/alice/feedback", 404, R"({"code":404,"error":"Not found"})"},
  };
  for (const auto& c : refusals) {
    for (const std::string root : {"", "/apis/listenbrainz"}) {
      auto answer = httpRequest(port(), c.method, root + c.path);
      EXPECT_EQ(answer.status, c.status) << c.method << " " << root + c.path;
      EXPECT_EQ(answer.body, c.body) << c.method << " " << root + c.path;
      EXPECT_FALSE(answer.headers.value("X-RateLimit-Reset-In").empty()) << root + c.path;
    }
  }

  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const std::string target : {"/", "/submit-listens", "/profile/alice", "/2.0x"}) {
      auto refused = httpRequest(port(), method, target, body, token);
      EXPECT_EQ(refused.status, 405) << method << " " << target;
      EXPECT_EQ(refused.headers.value("Allow"), "GET, HEAD") << method << " " << target;
      EXPECT_EQ(refused.body.find('<'), std::string::npos) << method << " " << target;
    }
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(ListenBrainzRoutesTest, OnePlaySentAtOnceByManyClientsIsStoredOnce) {
  std::int64_t at = unixNow() - 600;
  const std::string single = R"({"listen_type":"single","payload":[)" + listen(at, "Roads") + "]}";
  const std::string relayed = fmt::format(
      R"({{"artists":["Portishead"],"album":"Dummy","track":"Roads","playDate":"{}"}})",
      http::formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(at + 2))));
  std::vector<std::thread> senders;
  std::vector<std::string> answers(12);
  for (size_t i = 0; i < answers.size(); ++i) {
    senders.emplace_back([&, i] {
      answers[i] =
          i % 2 == 0
              ? submit(single).body
              : httpRequest(port(), "POST",
                            std::string("/api/v1/ingress/multiscrobbler?key=") + kToken, relayed)
                    .body;
    });
  }
  for (auto& sender : senders) sender.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], i % 2 == 0 ? R"({"status":"ok"})" : R"({"message":"success"})");
  }
  EXPECT_EQ(count(), 1);
}

// An import request is stored whole or not at all, as it is answered: with one of its tracks
// refused by the database, none of its listens is kept and the client is told to send again;
// sent again once the track is accepted, all of them are stored once, a resend adds nothing.
TEST_F(ListenBrainzRoutesTest, AnImportIsStoredWholeOrNotAtAll) {
  std::string body = R"({"listen_type":"import","payload":[)";
  std::int64_t at = unixNow() - 100'000;
  for (int i = 0; i < 40; ++i)
    body += (i ? "," : "") + listen(at + i * 400, fmt::format("Track {}", i));
  body += "]}";
  ASSERT_TRUE(db().execScript("CREATE TRIGGER `refuse_track_30` BEFORE INSERT ON `tracks` FOR EACH "
                              "ROW BEGIN IF NEW.`name` = 'Track 30' THEN SIGNAL SQLSTATE '45000' "
                              "SET MESSAGE_TEXT = 'refused'; END IF; END")
                  .ok());
  auto refused = submit(body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"code":503,"error":"The listens could not be stored. Please try again."})");
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(db().execScript("DROP TRIGGER `refuse_track_30`").ok());
  EXPECT_EQ(submit(body).body, R"({"status":"ok"})");
  EXPECT_EQ(submit(body).body, R"({"status":"ok"})");
  EXPECT_EQ(count(), 40);
}

TEST_F(ListenBrainzRoutesTest, AnImportOfAThousandListensFitsItsBodyLimit) {
  std::string body = R"({"listen_type":"import","payload":[)";
  std::int64_t at = unixNow() - 10'000'000;
  const std::string padding(8000, 'p');
  for (int i = 0; i < 1000; ++i) {
    body += (i ? "," : "") +
            listen(at + i * 300, fmt::format("Track {}", i), R"(,"comment":")" + padding + R"(")");
  }
  body += "]}";
  ASSERT_GT(body.size(), size_t{1} << 20);
  ASSERT_LT(body.size(), 10'240'000u);
  auto stored = submit(body);
  EXPECT_EQ(stored.status, 200) << stored.body.substr(0, 300);
  EXPECT_EQ(count(), 1000);

  // Past the protocol's bound the protocol answers; far past it the server does.
  auto tooLarge = submit(std::string(10'240'001, ' '));
  EXPECT_EQ(tooLarge.status, 400);
  auto farTooLarge = submit(std::string(11'000'000, ' '));
  EXPECT_EQ(farTooLarge.status, 413);
  // Without a token, no body larger than the service's usual limit is read.
  auto anonymous =
      httpRequest(port(), "POST", "/apis/listenbrainz/1/submit-listens", std::string(2 << 20, ' '));
  EXPECT_EQ(anonymous.status, 413);
}

}  // namespace
}  // namespace tunelark::testing
