/*
 * Links accounts to a fake Subsonic server over real HTTP, polls it for what is playing, and
 * checks what ends up in the database and the cache. A test makes an account, links it through
 * postNavidrome, which pings the server, then sets the now-playing answer and runs a poll for one
 * user or for the whole list of linked users. Linking has to come before polling, since the poll
 * takes its users from the stored tokens. The now-playing text is shared between the test and the
 * server's handlers and is guarded by the fixture's mutex. Redirects, concurrent polls, a lost job
 * lease, and the now-playing route are tested on the same set-up.
 */
#include "ingest/navidrome.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <condition_variable>

#include "accounts/credentials.h"
#include "ingest/dedup_key.h"
#include "ingest/ingest_fixture.h"
#include "ingest/now_playing.h"
#include "ingest/now_playing_route.h"
#include "ingest/scrobbles.h"
#include "store/lease_fence.h"
#include "support/fake_http_server.h"

namespace tunelark::ingest {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::jsonResponse;
using testing::RecordedRequest;

// A Subsonic server that knows one password per user name and answers the now-playing list
// the test sets.
class NavidromeTest : public IngestTest {
 protected:
  // The base set-up runs first, because services is built from its database and cache. The routes
  // capture this, so they see the fixture's current state on each request.
  void SetUp() override {
    IngestTest::SetUp();
    services = std::make_unique<NavidromeServices>(NavidromeServices{db(), cache(), secrets, http});
    server.route("GET", "/rest/ping.view", [this](const RecordedRequest& request) {
      // Subsonic's token scheme: t is the MD5 of the password followed by the salt s, so the
      // password itself is not sent. An unknown name and a wrong token get the same failure body.
      auto known = passwords.find(request.queryValue("u"));
      bool valid = known != passwords.end() &&
                   request.queryValue("t") == getMd5(known->second + request.queryValue("s"));
      return jsonResponse(
          readFixture(valid ? "subsonic-ping-ok.json" : "subsonic-ping-failed.json"));
    });
    server.route("GET", "/rest/getNowPlaying", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      return jsonResponse(nowPlaying);
    });
  }

  // The fixture's answer with these entries: each the fixture's entry with members replaced.
  void setNowPlaying(const std::vector<json::object>& changes) {
    auto answer = json::parse(readFixture("subsonic-nowplaying.json")).as_object();
    auto& list = answer["subsonic-response"].as_object()["nowPlaying"].as_object()["entry"];
    // A copy, because the array it comes from is overwritten below.
    json::object model = list.as_array().front().as_object();
    json::array entries;
    for (const auto& change : changes) {
      json::object entry = model;
      for (const auto& member : change) entry[member.key()] = member.value();
      entries.push_back(entry);
    }
    // list refers into answer, so this assignment changes the document that is serialized next.
    list = entries;
    std::lock_guard lock(mutex);
    nowPlaying = json::serialize(answer);
  }

  // Calls the handler directly, with the account's id as the subject of the claims, so no login or
  // token check takes part.
  http::Response link(const Account& account, const std::string& body) {
    accounts::CustomClaims claims;
    claims.sub = account.uuid;
    return postNavidrome(*services, post("/api/v1/user/navidrome", body), claims, "");
  }

  std::string linkBody(const std::string& username, const std::string& password) {
    return json::serialize(
        json::object{{"url", server.url()}, {"username", username}, {"password", password}});
  }

  // The flag given to UUID_TO_BIN swaps the id's time parts and has to match the way the ids were
  // stored, or no row is found.
  std::int64_t scrobblesOf(const Account& account) {
    return *store::getDbCount(
        db(),
        "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true) "
        "AND `source` = 'navidrome'",
        std::vector<store::SqlParam>{account.uuid});
  }

  FakeHttpServer server;
  platform::CurlHttpClient http;
  platform::SecretBox secrets = platform::SecretBox::derive("navidrome-test");
  std::unique_ptr<NavidromeServices> services;
  // The second name holds & and #, which would end the parameter or the whole query if they went
  // into the URL unencoded.
  std::map<std::string, std::string> passwords = {{"alice", "hunter2"}, {"a&b#c", "pw"}};
  std::mutex mutex;
  std::string nowPlaying = readFixture("subsonic-nowplaying.json");  // guarded by mutex
};

// A refusal is still status 200, with the error in the body, and a server that cannot be reached
// reads the same as a wrong password. The cases share one account, so the one that stores a token
// comes last: until then the count must stay 0.
TEST_F(NavidromeTest, LinkChecksTheCredentialsWithAPing) {
  Account account = makeAccount("linker", "tokenlinker");
  struct Case {
    std::string body;
    std::string answer;
    bool stored;
  } cases[] = {
      {"not json", R"({"error":"Invalid JSON"})", false},
      {linkBody("alice", "wrong"), R"({"error":"Failed to validate credentials"})", false},
      {R"({"url":"http://127.0.0.1:1","username":"alice","password":"hunter2"})",
       R"({"error":"Failed to validate credentials"})", false},
      {linkBody("a&b#c", "pw"), R"({"message":"Successfully saved!"})", true},
  };
  for (const auto& c : cases) {
    auto response = link(account, c.body);
    EXPECT_EQ(response.status, 200) << c.body;
    EXPECT_EQ(response.body, c.answer) << c.body;
    EXPECT_EQ(count("oauth_tokens"), c.stored ? 1 : 0) << c.body;
  }

  // The name is percent-encoded; salt and token go as they are, then the fixed tail.
  auto pings = server.requestsTo("/rest/ping.view");
  // The last ping belongs to the case that succeeded, so its t and s are the values that were
  // stored.
  const auto& last = pings.back();
  auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceNavidrome);
  ASSERT_TRUE(stored.ok());
  // The stored AccessToken is the hashed token and RefreshToken the salt; together they let a poll
  // sign in without the password.
  EXPECT_EQ(last.query, "u=a%26b%23c&t=" + stored->AccessToken + "&s=" + stored->RefreshToken +
                            "&c=TuneLark&v=1.16.1&f=json");
  EXPECT_EQ(stored->RefreshToken.size(), 32u);
  EXPECT_EQ(stored->AccessToken, getMd5("pw" + stored->RefreshToken));
  EXPECT_EQ(stored->Username, "a&b#c");
  EXPECT_EQ(stored->URL, server.url());

  accounts::CustomClaims claims;
  claims.sub = account.uuid;
  // The second round finds nothing left to delete and gets the same answer: unlinking twice is no
  // error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(deleteNavidrome(*services, post("/", ""), claims, "").body,
              R"({"message":"Navidrome account successfully unlinked"})");
  }
  EXPECT_EQ(count("oauth_tokens"), 0);
}

TEST_F(NavidromeTest, AnEntryOverFourPollsIsStoredOnceForEveryLinkedUser) {
  Account first = makeAccount("first", "tokenfirst");
  Account second = makeAccount("second", "tokensecond");
  ASSERT_EQ(link(first, linkBody("alice", "hunter2")).body, R"({"message":"Successfully saved!"})");
  ASSERT_EQ(link(second, linkBody("alice", "hunter2")).body,
            R"({"message":"Successfully saved!"})");
  setNowPlaying({{{"duration", 240}}});

  for (int poll = 0; poll < 4; ++poll) updateNavidromeData(*services);

  // Four polls of two users make eight requests: each user is asked for separately, although both
  // use the same server and name.
  EXPECT_EQ(server.requestsTo("/rest/getNowPlaying").size(), 8u);
  EXPECT_EQ(scrobblesOf(first), 1);
  EXPECT_EQ(scrobblesOf(second), 1);
  // Both users' listens point at one shared track row.
  EXPECT_EQ(count("tracks"), 1);
  auto row = db().query(
      "SELECT t.`name`, t.`length`, al.`name`, ar.`name`, s.`created_ip` FROM `scrobbles` s "
      "JOIN `tracks` t ON t.`uuid` = s.`track` JOIN `track_album` ta ON ta.`track` = t.`uuid` "
      "JOIN `albums` al ON al.`uuid` = ta.`album` JOIN `track_artist` tr ON tr.`track` = t.`uuid` "
      "JOIN `artists` ar ON ar.`uuid` = tr.`artist` LIMIT 1");
  ASSERT_TRUE(row.ok() && row->rows.size() == 1);
  EXPECT_EQ(row->rows[0].text(0), "Teardrop");
  EXPECT_EQ(row->rows[0].text(1), "240");
  EXPECT_EQ(row->rows[0].text(2), "Mezzanine");
  EXPECT_EQ(row->rows[0].text(3), "Massive Attack");
  EXPECT_EQ(row->rows[0].text(4), polledScrobbleAddress());

  // The key lives twice the duration and differs by user.
  std::string id = "7d3f0b1c9e2a4d5f8a6b1c2d3e4f5a6b:1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d:";
  // The key is the MD5 of the entry's id, its parent's id and the user's id, joined by colons. A
  // duration of 240 seconds gives 480 to live; the lower bound of 400 leaves room for the time the
  // test itself takes.
  for (const auto* account : {&first, &second}) {
    long long left = ttl(getMd5(id + account->uuid));
    EXPECT_GT(left, 400);
    EXPECT_LE(left, 480);
  }
}

TEST_F(NavidromeTest, AnEntryWithTheLargestDurationStillGetsAKeyThatExpires) {
  Account account = makeAccount("endless", "tokenendless");
  ASSERT_EQ(link(account, linkBody("alice", "hunter2")).body,
            R"({"message":"Successfully saved!"})");
  setNowPlaying({{{"duration", 240}}});
  // This first poll creates the track row with a length of 240, which the second entry then finds.
  updateNavidromeData(*services);
  // The same track again as another entry: the track row exists, so the duration is not
  // stored, but the key's lifetime is made from it. Heard within the first's span, it is the
  // same play.
  setNowPlaying({{{"id", "another"}, {"duration", INT64_MAX}}});
  updateNavidromeData(*services);

  EXPECT_EQ(scrobblesOf(account), 1);
  long long left = ttl(getMd5("another:1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d:" + account.uuid));
  // Twice INT64_MAX does not fit in 64 bits, so the lifetime cannot be a plain doubling. Redis
  // reports -2 for a missing key and -1 for one that never expires; a positive value rules out
  // both.
  EXPECT_GT(left, 0);
}

TEST_F(NavidromeTest, AFailingEntryCostsOnlyItself) {
  Account account = makeAccount("owner", "tokenowner");
  ASSERT_EQ(link(account, linkBody("alice", "hunter2")).body,
            R"({"message":"Successfully saved!"})");
  // The database refuses to store the middle entry's album, and the last one's.
  ASSERT_TRUE(db().execScript("CREATE TRIGGER `refuse_album` BEFORE INSERT ON `albums` FOR EACH "
                              "ROW IF NEW.`name` LIKE 'Refused%' THEN SIGNAL SQLSTATE '45000'; "
                              "END IF")
                  .ok());
  // The refused entry stands between two good ones, so the third shows that the loop goes on after
  // a failure.
  setNowPlaying({{{"id", "one"}, {"title", "One"}},
                 {{"id", "two"}, {"title", "Two"}, {"album", "Refused X"}},
                 {{"id", "three"}, {"title", "Three"}}});
  auto users = accounts::getAllNavidromeUsers(db());
  ASSERT_TRUE(users.ok() && users->size() == 1);
  // The poll reports success in spite of the middle entry, because the last entry went in.
  EXPECT_TRUE(updateNavidromePlaydata(*services, users->front()).ok());
  EXPECT_EQ(scrobblesOf(account), 2);
  std::string parent = ":1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d:" + account.uuid;
  // -2 is Redis's answer for a key that does not exist: the entry that was not stored is not
  // marked as seen either.
  EXPECT_EQ(ttl(getMd5("two" + parent)), -2);
  EXPECT_GT(ttl(getMd5("one" + parent)), 0);

  // The last entry's failure is the user's result.
  setNowPlaying({{{"id", "four"}, {"album", "Refused Y"}}});
  auto failed = updateNavidromePlaydata(*services, users->front());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to map album");

  // A failure status from the server counts as nothing to store and is no error. The second body
  // is one the decoder refuses, since playerId is a string where a number is expected.
  struct Case {
    std::string body;
    std::string error;  // empty: no error
  } cases[] = {
      {readFixture("subsonic-ping-failed.json"), ""},
      {R"({"subsonic-response":{"status":"ok","nowPlaying":{"entry":[{"playerId":"1"}]}}})",
       "Failed to fetch Navidrome Tokens "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      nowPlaying = c.body;
    }
    auto polled = updateNavidromePlaydata(*services, users->front());
    EXPECT_EQ(polled.ok(), c.error.empty()) << c.body;
    if (!polled.ok()) {
      // Only the start is compared; the rest of the message carries the detail.
      EXPECT_TRUE(polled.error().message.starts_with(c.error)) << c.body;
    }
  }
  EXPECT_EQ(scrobblesOf(account), 2);
}

// The server answers under /new; /old moves there for good, /moving for now, and /elsewhere
// sends the credentials to another host name.
TEST_F(NavidromeTest, AServerThatRedirectsIsLinkedAtTheAddressThatAnswered) {
  auto ping = [this](const RecordedRequest& request) {
    auto known = passwords.find(request.queryValue("u"));
    bool valid = known != passwords.end() &&
                 request.queryValue("t") == getMd5(known->second + request.queryValue("s"));
    return jsonResponse(readFixture(valid ? "subsonic-ping-ok.json" : "subsonic-ping-failed.json"));
  };
  // Keeps the path from /rest/ onwards and the query, and puts base in front:
  // /old/rest/ping.view?u=alice becomes /new/rest/ping.view?u=alice. The handler holds copies of
  // its arguments, as it runs long after moveTo has returned.
  auto moveTo = [](int status, std::string base) {
    return [status, base](const RecordedRequest& request) {
      testing::ScriptedResponse moved;
      moved.status = status;
      moved.headers.add("Location", base + request.path.substr(request.path.find("/rest/")) + "?" +
                                        request.query);
      return moved;
    };
  };
  server.route("GET", "/new/rest/ping.view", ping);
  server.route("GET", "/new/rest/getNowPlaying", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return jsonResponse(nowPlaying);
  });
  // 301 is a permanent move, given here as a path without a host.
  for (const char* path : {"/old/rest/ping.view", "/old/rest/getNowPlaying"}) {
    server.route("GET", path, moveTo(301, "/new"));
  }
  // 307 is a temporary move, given here as a full address on the same host and port.
  for (const char* path : {"/moving/rest/ping.view", "/moving/rest/getNowPlaying"}) {
    server.route("GET", path, moveTo(307, server.url() + "/new"));
  }
  std::string otherHost = "http://localhost:" + std::to_string(server.port());
  server.route("GET", "/elsewhere/rest/ping.view", moveTo(302, otherHost + "/new"));

  // After the permanent move the new address is stored and told to the user, so later polls go
  // there directly. After the temporary one the entered address is kept, and each poll has to
  // follow the redirect again.
  struct Case {
    std::string entered;
    std::string answer;
    std::string stored;  // empty: nothing stored
  } cases[] = {
      {"/old", R"({"message":"Successfully saved!","url":")" + server.url() + R"(/new"})",
       server.url() + "/new"},
      {"/moving", R"({"message":"Successfully saved!"})", server.url() + "/moving"},
      {"/elsewhere", R"({"error":"Failed to validate credentials"})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entered);
    // A fresh account for each case, so a token stored by an earlier case cannot pass for this
    // one's.
    Account account = makeAccount(fmt::format("mover{}", n), fmt::format("tokenmover{}", n));
    ++n;
    std::string body = json::serialize(json::object{
        {"url", server.url() + c.entered}, {"username", "alice"}, {"password", "hunter2"}});
    EXPECT_EQ(link(account, body).body, c.answer);
    auto stored = accounts::getOauthToken(db(), secrets, account.uuid, accounts::kServiceNavidrome);
    if (c.stored.empty()) {
      EXPECT_FALSE(stored.ok());
      continue;
    }
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->URL, c.stored);
    auto users = accounts::getAllNavidromeUsers(db());
    ASSERT_TRUE(users.ok());
    // The accounts of earlier cases are still linked, so the list is searched for this one and the
    // others are left alone.
    for (const auto& user : *users) {
      if (user.UUID == account.uuid) {
        EXPECT_TRUE(updateNavidromePlaydata(*services, user).ok());
      }
    }
    EXPECT_EQ(scrobblesOf(account), 1);
  }
  // The move to another host name was not followed (that name reaches this same server):
  // only the two links above pinged /new.
  EXPECT_EQ(server.requestsTo("/new/rest/ping.view").size(), 2u);
}

// Three linked users whose now-playing requests are answered only once all three are in
// flight.
TEST_F(NavidromeTest, UsersArePolledSideBySide) {
  // most is the highest number of requests in flight at once. Users polled one after another would
  // leave it at 1, and each request would sit out the full five seconds.
  std::condition_variable arrived;
  int inFlight = 0;
  int most = 0;
  server.route("GET", "/rest/getNowPlaying", [&](const RecordedRequest&) {
    // The wait below releases this lock, which is what lets the other handlers come in and be
    // counted.
    std::unique_lock lock(mutex);
    most = std::max(most, ++inFlight);
    arrived.notify_all();
    // A bound, not a measurement: polled one after another, the others never arrive.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 3; });
    --inFlight;
    return jsonResponse(nowPlaying);
  });
  std::vector<Account> accounts;
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(makeAccount(fmt::format("side{}", i), fmt::format("tokenside{}", i)));
    ASSERT_EQ(link(accounts.back(), linkBody("alice", "hunter2")).body,
              R"({"message":"Successfully saved!"})");
  }
  updateNavidromeData(*services);
  EXPECT_EQ(most, 3);
  for (const auto& account : accounts) EXPECT_EQ(scrobblesOf(account), 1);
}

// Each user's poll runs on a thread of its own, and each writes under the job's fence: under
// a lease that has passed to another instance, no user's entry is stored (nor its key
// written), and the loss is reported once. Under the lease the other instance holds, they are.
TEST_F(NavidromeTest, APollWhoseLeaseHasPassedOnStoresNothingOnAnyThread) {
  std::vector<Account> accounts;
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(makeAccount(fmt::format("fenced{}", i), fmt::format("tokenfenced{}", i)));
    ASSERT_EQ(link(accounts.back(), linkBody("alice", "hunter2")).body,
              R"({"message":"Successfully saved!"})");
  }
  // The lease table names instance-b with fence 2, so a fence made for instance-a with number 1 no
  // longer matches.
  ASSERT_TRUE(db().query("INSERT INTO `job_leases` (`name`, `holder`, `fence`) VALUES "
                         "('navidrome', 'instance-b', 2)")
                  .ok());
  // Atomic, because the loss may be reported from any of the polling threads.
  std::atomic<int> losses{0};
  store::LeaseFence passed("navidrome", "instance-a", 1, [&] { ++losses; });
  updateNavidromeData(*services, {}, passed);
  // Three users meet the lost lease, but the callback runs once.
  EXPECT_EQ(losses.load(), 1);
  EXPECT_EQ(count("scrobbles"), 0);
  EXPECT_EQ(count("tracks"), 0);

  // This fence agrees with the row in the table. That the same entries are stored now also shows
  // that the first round left nothing behind to keep them out.
  store::LeaseFence held("navidrome", "instance-b", 2);
  updateNavidromeData(*services, {}, held);
  for (const auto& account : accounts) EXPECT_EQ(scrobblesOf(account), 1);
}

// playerId and duration arrive as numbers, and created stays text, with all nine digits of its
// fraction.
TEST(NavidromeDecodeTest, ReadsNavidromesTypes) {
  auto decoded = decodeNavidromeResponse(IngestTest::readFixture("subsonic-nowplaying.json"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->Status, "ok");
  ASSERT_EQ(decoded->NowPlaying.size(), 1u);
  const auto& entry = decoded->NowPlaying[0];
  EXPECT_EQ(entry.PlayerID, 1);
  EXPECT_EQ(entry.Duration, 330);
  EXPECT_EQ(entry.Created, "2023-03-10T02:19:35.784818075Z");
  EXPECT_EQ(entry.Username, "alice");
  // The base is joined as it stands: one that ends in a slash gives a double slash before rest.
  EXPECT_EQ(subsonicUrl("http://x/", "/rest/ping.view", "u", "t", "s"),
            "http://x//rest/ping.view?u=u&t=t&s=s&c=TuneLark&v=1.16.1&f=json");
}

// What the poll saw playing is what the user plays now: the linked account's entry before
// another listener's on the same server, nothing once the list is empty.
TEST_F(NavidromeTest, ThePollReportsWhatTheLinkedAccountPlaysNow) {
  Account account = makeAccount("listener", "tokenlistener");
  ASSERT_EQ(link(account, linkBody("alice", "hunter2")).body,
            R"({"message":"Successfully saved!"})");
  // Built on the same cache the poll writes to, so the route reads back what the poll left there.
  CacheNowPlaying store(cache());
  // Asks through the route's own handler and folds the answer into one line; a null playing member
  // reads as "nothing".
  auto playing = [&] {
    std::string body =
        ingest::getNowPlaying(store, http::Request{}, accounts::CustomClaims{}, account.uuid).body;
    auto answer = json::parse(body).as_object();
    if (answer.at("playing").is_null()) return std::string("nothing");
    const auto& entry = answer.at("playing").as_object();
    return std::string(entry.at("track").as_string()) + " by " +
           std::string(entry.at("artist").as_string()) + " (" +
           std::string(entry.at("source").as_string()) + ", " +
           std::to_string(entry.at("duration").as_int64()) + " s)";
  };
  EXPECT_EQ(playing(), "nothing");
  // In the first case bob's entry comes first in the list, yet the linked alice's is taken; in the
  // second only bob's is left and is used instead, with the fixture's 330 seconds.
  struct Case {
    std::vector<json::object> entries;
    const char* playing;
  } cases[] = {
      {{{{"username", "bob"}, {"title", "Theirs"}}, {{"title", "Mine"}, {"duration", 200}}},
       "Mine by Massive Attack (navidrome, 200 s)"},
      {{{{"username", "bob"}, {"title", "Theirs"}}}, "Theirs by Massive Attack (navidrome, 330 s)"},
      {{}, "nothing"},
  };
  // The order matters: the empty list follows a case that had something playing, so "nothing"
  // shows that the earlier report was cleared and not merely absent.
  for (const auto& c : cases) {
    setNowPlaying(c.entries);
    updateNavidromeData(*services);
    EXPECT_EQ(playing(), c.playing);
  }
}

}  // namespace
}  // namespace tunelark::ingest
