// The Audioscrobbler 1.2 protocol on the real binary, MariaDB and Redis, with the answers
// older players compare word for word.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "ingest/dedup_key.h"
#include "platform/http_client.h"
#include "protocols/protocol_service.h"
#include "store/database.h"
#include "support/http_client.h"
#include "support/service_sandbox.h"

namespace tunelark::testing {
namespace {

constexpr const char* kToken = "asIngestTokenAbcdefghijklmnopqrs";

class AudioscrobblerRoutesTest : public ProtocolServiceTest {
 protected:
  AudioscrobblerRoutesTest() : ProtocolServiceTest("bob", kToken) {}

  WireResponse get(const std::string& target) {
    return httpRequest(sandbox_.port(), "GET", target);
  }
  WireResponse post(const std::string& target, const std::string& form) {
    http::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return httpRequest(sandbox_.port(), "POST", target, form, headers);
  }

  // The session and the two addresses, from a successful handshake.
  std::vector<std::string> handshake() {
    auto answer = get(handshakeTarget("bob", kToken, unixNow()));
    std::vector<std::string> lines;
    std::string body = answer.body;
    for (size_t at = 0; (at = body.find('\n')) != std::string::npos; body.erase(0, at + 1)) {
      lines.push_back(body.substr(0, at));
    }
    EXPECT_EQ(lines.size(), 4u) << answer.body;
    EXPECT_TRUE(body.empty()) << "every line ends in a line end";
    return lines;
  }

  std::int64_t count(const std::string& where = "1") {
    return *store::getDbCount(db(), "SELECT COUNT(*) FROM `scrobbles` WHERE " + where);
  }
};

TEST_F(AudioscrobblerRoutesTest, HandshakeAnswers) {
  std::int64_t t = unixNow();
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {handshakeTarget("bob", "wrong", t), "BADAUTH\n"},
      {handshakeTarget("nobody", kToken, t), "BADAUTH\n"},
      {handshakeTarget("bob", kToken, t - 7200), "BADTIME\n"},
      {"/apis/audioscrobbler/?hs=true&p=1.1&u=bob&t=1&a=x",
       "FAILED Unsupported protocol version\n"},
      {"/apis/audioscrobbler/?hs=true&p=1.2&u=bob", "FAILED Missing parameters\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target).body, c.body) << c.target;
  // The token taken for its own MD5, as mpdscribble takes any password of 32 characters.
  auto hashedOnce =
      get(fmt::format("/apis/audioscrobbler/?hs=true&p=1.2&c=mdc&v=0.24&u=bob&t={}&a={}", t,
                      ingest::getMd5(std::string(kToken) + std::to_string(t))));
  EXPECT_TRUE(hashedOnce.body.starts_with("OK\n")) << hashedOnce.body;

  auto lines = handshake();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[1].size(), 64u);
  // The addresses name the host (and port) that the client reached.
  EXPECT_EQ(lines[2], "http://127.0.0.1/apis/audioscrobbler/nowplaying");
  HttpConnection connection(sandbox_.port());
  unsigned short port = sandbox_.port();
  connection.sendRaw(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                 handshakeTarget("bob", kToken, unixNow()), port));
  auto answer = connection.readResponse();
  ASSERT_TRUE(answer);
  lines.clear();
  for (size_t at = 0; (at = answer->body.find('\n')) != std::string::npos;
       answer->body.erase(0, at + 1)) {
    lines.push_back(answer->body.substr(0, at));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], fmt::format("http://127.0.0.1:{}/apis/audioscrobbler/nowplaying", port));
  EXPECT_EQ(lines[3], fmt::format("http://127.0.0.1:{}/apis/audioscrobbler/submission/end", port));
}

TEST_F(AudioscrobblerRoutesTest, NowPlayingAndSubmissions) {
  auto lines = handshake();
  ASSERT_EQ(lines.size(), 4u);
  const std::string session = lines[1];
  const std::string np = "/apis/audioscrobbler/nowplaying";
  const std::string sub = "/apis/audioscrobbler/submission";

  EXPECT_EQ(post(np, "s=nosuchsession&a=A&t=T").body, "BADSESSION\n");
  EXPECT_EQ(post(np, "s=" + session + "&a=Portishead&t=Roads&b=Dummy&l=305&n=3&m=").body, "OK\n");
  auto playing = get("/apis/listenbrainz/1/user/bob/playing-now");
  EXPECT_NE(playing.body.find(R"("track_name":"Roads")"), std::string::npos) << playing.body;

  std::int64_t ended = unixNow();
  // A stray "&" first, and the time the song ended, as mpdscribble sends them.
  std::string form = fmt::format(
      "&s={}&a[0]=Portishead&t[0]=Roads&i[0]={}&o[0]=P&r[0]=&l[0]=305&b[0]=Dummy&n[0]=3&m[0]="
      "&a[1]=Portishead&t[1]=Sour+Times&i[1]={}&o[1]=P&r[1]=&l[1]=254&b[1]=Dummy&n[1]=&m[1]=",
      session, ended, ended - 400);
  EXPECT_EQ(post(sub, form).body, "OK\n");
  EXPECT_EQ(post(sub, form).body, "OK\n");
  EXPECT_EQ(count("`source` = 'audioscrobbler'"), 2);
  auto rows = db().query(
      "SELECT t.`name`, t.`length`, al.`name` FROM `scrobbles` s JOIN `tracks` t ON t.`uuid` = "
      "s.`track` JOIN `track_album` ta ON ta.`track` = t.`uuid` JOIN `albums` al ON al.`uuid` = "
      "ta.`album` ORDER BY s.`created_at`");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].text(0), "Sour Times");
  EXPECT_EQ(rows->rows[1].text(0), "Roads");
  EXPECT_EQ(rows->rows[1].text(1), "305");
  EXPECT_EQ(rows->rows[1].text(2), "Dummy");

  std::string many = "s=" + session;
  for (int i = 0; i <= 50; ++i) {
    many += fmt::format("&a[{0}]=A&t[{0}]=T{0}&i[{0}]={1}", i, ended - 1000 * (i + 1));
  }
  struct Case {
    std::string form;
    std::string body;
  } cases[] = {
      {"s=nosuchsession&a[0]=A&t[0]=T&i[0]=1700000000", "BADSESSION\n"},
      {many, "FAILED At most 50 submissions per request\n"},
      {"s=" + session + "&a[0]=A&i[0]=1700000000", "OK\n"},
      {"s=" + session + "&a[0]=A&t[0]=T&i[0]=1000", "OK\n"},
      {"s=" + session + "&a[0]=A&t[0]=T&i[0]=" + std::to_string(ended + 7200), "OK\n"},
      {"s=" + session + "&a[0]=A&t[0]=Banned&i[0]=1700000000&r[0]=B", "OK\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(sub, c.form).body, c.body) << c.form.substr(0, 120);
  EXPECT_EQ(count(), 2);

  // The same plays sent again through ListenBrainz are the listens already stored.
  http::Headers token;
  token.add("Authorization", std::string("Token ") + kToken);
  auto relayed = httpRequest(
      sandbox_.port(), "POST", "/apis/listenbrainz/1/submit-listens",
      fmt::format(R"({{"listen_type":"import","payload":[{{"listened_at":{},"track_metadata":)"
                  R"({{"artist_name":"Portishead","track_name":"Roads"}}}}]}})",
                  ended + 3),
      token);
  EXPECT_EQ(relayed.body, R"({"status":"ok"})");
  EXPECT_EQ(count(), 2);

  // A new ingest token ends every session made with the old one.
  ASSERT_TRUE(db().query("UPDATE `users` SET `token` = 'replacedTokenAbcdefghijklmnopqrs'").ok());
  EXPECT_EQ(post(np, "s=" + session + "&a=A&t=T").body, "BADSESSION\n");
}

// Numbers at and past their limits, as text of any length: every request is answered in the
// protocol's words and the service stays up (under UBSan an overflow would end it). A length
// over a day is no length; a time outside the accepted window refuses that entry alone, and
// the batch is still answered OK, so that the client's queue drains.
TEST_F(AudioscrobblerRoutesTest, NumbersAtTheirLimitsAreBoundedEntryByEntry) {
  auto lines = handshake();
  ASSERT_EQ(lines.size(), 4u);
  const std::string session = "s=" + lines[1];
  const std::int64_t t = unixNow();
  const std::string past = std::to_string(t - 5000);
  const std::string kMax = "9223372036854775807";
  const std::string kBeyond = "9223372036854775808";
  const std::string kMin = "-9223372036854775808";
  const std::string kHuge = "123456789012345678901234567890123456789";

  struct Submitted {
    std::string length;                        // l[0]
    std::string at;                            // i[0]
    std::optional<std::int64_t> storedLength;  // nothing: the entry is refused
  } submitted[] = {
      {"305", past, 305},
      {"0", past, 0},
      {"-1", past, 0},
      {"2147483648", past, 0},
      {"3000000000", past, 0},
      {kMax, past, 0},
      {kBeyond, past, 0},
      {kMin, past, 0},
      {kHuge, past, 0},
      {"35.0", past, 35},
      {"35.9", past, 35},
      {"86400", past, 86400},
      {"86401", past, 0},
      {"", past, 0},
      {"1e3", past, 0},
      {"200", "0", std::nullopt},
      {"200", "-1", std::nullopt},
      {"200", "1033430399", std::nullopt},
      {"200", "1033430400", 200},
      {"200", kMax, std::nullopt},
      {"200", kBeyond, std::nullopt},
      {"200", kMin, std::nullopt},
      {"200", kHuge, std::nullopt},
      {"200", "", std::nullopt},
      {"200", past + ".5", std::nullopt},
      {"200", std::to_string(t + 3600 + 200 + 1800), std::nullopt},
      // A length past a day buys no room in the future.
      {kMax, std::to_string(t + 5000), std::nullopt},
      {"1000000000000", std::to_string(t + 100'000'000'000), std::nullopt},
      {"86401", std::to_string(t + 3600 + 1800), std::nullopt},
  };
  const std::string sub = "/apis/audioscrobbler/submission";
  for (size_t n = 0; n < std::size(submitted); ++n) {
    const auto& c = submitted[n];
    std::string form =
        fmt::format("{}&a[0]=A&t[0]=Numbers{}&i[0]={}&o[0]=P&l[0]={}", session, n, c.at, c.length);
    EXPECT_EQ(post(sub, form).body, "OK\n") << form;
    expectStored(fmt::format("Numbers{}", n), c.storedLength, c.at, form);
  }
  // Refused entries (out of the window, dated 1999, without a track or an artist) leave the
  // others of their batch stored.
  EXPECT_EQ(post(sub, fmt::format("{}&a[0]=A&t[0]=Kept&i[0]={}&a[1]=A&t[1]=Dropped&i[1]={}&l[1]={}"
                                  "&a[2]=A&t[2]=AlsoKept&i[2]={}&a[3]=A&t[3]=Dropped&i[3]=9"
                                  "45000000&a[4]=A&i[4]={}&t[5]=Dropped&i[5]={}",
                                  session, t - 4000, t + 5000, kMax, t - 3000, t - 2000, t - 1000))
                .body,
            "OK\n");
  EXPECT_EQ(count("`track` IN (SELECT `uuid` FROM `tracks` WHERE `name` IN ('Kept', "
                  "'AlsoKept'))"),
            2);
  EXPECT_EQ(count("`track` IN (SELECT `uuid` FROM `tracks` WHERE `name` = 'Dropped')"), 0);

  // The entries mpdscribble kept in its journal across a restart come with ISO 8601 times.
  auto iso = [](std::int64_t at) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(at)));
  };
  struct Journaled {
    std::string at;
    std::optional<std::int64_t> stored;
  } journaled[] = {
      {iso(t - 7200) + "+0000", t - 7200},        {iso(t - 7300) + "+0200", t - 7300 - 7200},
      {iso(t - 7400) + "-0130", t - 7400 + 5400}, {iso(t - 7500) + "Z", t - 7500},
      {"1999-06-01T12:00:00+0000", std::nullopt}, {iso(t + 7200) + "+0000", std::nullopt},
      {"2020-13-01T00:00:00+0000", std::nullopt}, {iso(t - 7600) + "+00000", std::nullopt},
  };
  for (size_t n = 0; n < std::size(journaled); ++n) {
    const auto& c = journaled[n];
    std::string form = fmt::format("{}&a[0]=A&t[0]=Journaled{}&i[0]={}&o[0]=P&l[0]=200", session, n,
                                   platform::percentEncode(c.at));
    EXPECT_EQ(post(sub, form).body, "OK\n") << form;
    auto rows = db().query(
        "SELECT TIMESTAMPDIFF(SECOND, '1970-01-01', s.`created_at`) FROM `scrobbles` s JOIN "
        "`tracks` t ON t.`uuid` = s.`track` WHERE t.`name` = ?",
        {fmt::format("Journaled{}", n)});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->rows.size(), c.stored ? 1u : 0u) << c.at;
    if (c.stored) {
      EXPECT_EQ(rows->rows[0].text(0), std::to_string(*c.stored)) << c.at;
    }
  }

  // Now playing: the length shown, or none.
  struct Playing {
    std::string length;
    std::optional<std::int64_t> durationMs;
  } playing[] = {
      {"305", 305000},         {"0", std::nullopt},
      {"-1", std::nullopt},    {"2147483648", std::nullopt},
      {kMax, std::nullopt},    {kBeyond, std::nullopt},
      {kMin, std::nullopt},    {kHuge, std::nullopt},
      {"35.0", 35000},         {"86400", 86400000},
      {"86401", std::nullopt},
  };
  const std::string np = "/apis/audioscrobbler/nowplaying";
  for (const auto& c : playing) {
    std::string form = fmt::format("{}&a=A&t=Playing&l={}&n={}", session, c.length, c.length);
    EXPECT_EQ(post(np, form).body, "OK\n") << form;
    auto shown = boost::json::parse(get("/apis/listenbrainz/1/user/bob/playing-now").body);
    const auto& info = shown.at("payload")
                           .at("listens")
                           .at(0)
                           .at("track_metadata")
                           .at("additional_info")
                           .as_object();
    if (c.durationMs) {
      ASSERT_TRUE(info.contains("duration_ms")) << form;
      EXPECT_EQ(info.at("duration_ms").as_int64(), *c.durationMs) << form;
    } else {
      EXPECT_FALSE(info.contains("duration_ms")) << form << ": " << info.at("duration_ms");
    }
  }

  // The handshake's time, however far off, is a bad time.
  for (const std::string& off :
       {kMax, kBeyond, kMin, kHuge, std::to_string(unixNow() + 3600 + 600)}) {
    auto target = fmt::format("/apis/audioscrobbler/?hs=true&p=1.2&c=mdc&v=0.24&u=bob&t={}&a={}",
                              off, ingest::getMd5(ingest::getMd5(kToken) + off));
    EXPECT_EQ(get(target).body, "BADTIME\n") << off;
  }
}

// Names are kept to what a listen stores, 512 characters, before anyone is shown them.
TEST_F(AudioscrobblerRoutesTest, NowPlayingNamesAreCutToTheStoredLength) {
  auto lines = handshake();
  ASSERT_EQ(lines.size(), 4u);
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "%C3%A9";  // é, two bytes each
  std::string accentedCut;
  for (int i = 0; i < 512; ++i) accentedCut += "\xc3\xa9";
  // Within the request's limit of a MiB.
  const std::string huge(900'000, 'x');
  EXPECT_EQ(post("/apis/audioscrobbler/nowplaying",
                 "s=" + lines[1] + "&a=" + accented + "&t=" + huge + "&b=" + std::string(600, 'x'))
                .body,
            "OK\n");
  auto answer = get("/api/v1/profile/bob/playing-now");
  EXPECT_LT(answer.body.size(), 4096u);
  auto shown = boost::json::parse(answer.body).at("playing_now").as_object();
  // Compared whole, without printing a name of a MiB.
  for (const auto& [key, expected] : {std::pair{"artist_name", accentedCut},
                                      {"track_name", std::string(512, 'x')},
                                      {"release_name", std::string(512, 'x')}}) {
    EXPECT_TRUE(shown.at(key).as_string() == expected)
        << key << " has " << shown.at(key).as_string().size() << " bytes";
  }
}

// The handshake's addresses: the service's public address when TUNELARK_DOMAIN names it,
// whatever the Host header says; otherwise the Host header, when it is a host and port.
TEST_F(AudioscrobblerRoutesTest, HandshakeAddressesFollowTheDomainOrAPlainHost) {
  auto addressesFor = [this](const std::string& host) {
    HttpConnection connection(sandbox_.port());
    connection.sendRaw(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n",
                                   handshakeTarget("bob", kToken, unixNow()), host));
    auto answer = connection.readResponse();
    return answer ? answer->body : std::string("no answer");
  };
  auto expected = [](const std::string& root) {
    return fmt::format(
        "OK\n{{}}\n{0}/apis/audioscrobbler/nowplaying\n"
        "{0}/apis/audioscrobbler/submission/end\n",
        root);
  };
  // The session line differs from one answer to the next; it is left out of the comparison.
  auto withoutSession = [](std::string body) {
    size_t first = body.find('\n');
    size_t second = first == std::string::npos ? first : body.find('\n', first + 1);
    if (second != std::string::npos) body.replace(first + 1, second - first - 1, "{}");
    return body;
  };
  struct Case {
    std::string host;
    std::string root;
  } cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"music.example.org", "http://music.example.org"},
      {"Music-1.example.org:443", "http://Music-1.example.org:443"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[2001:db8::7]", "http://[2001:db8::7]"},
      {"evil.example/phish?", "http://localhost"},
      {"evil.example@other", "http://localhost"},
      {"a:b:c", "http://localhost"},
      {"127.0.0.1:99999", "http://localhost"},
      {"127.0.0.1:", "http://localhost"},
      {"[::1", "http://localhost"},
      {"[::1]x", "http://localhost"},
      {"..", "http://localhost"},
      {"a..b", "http://localhost"},
      {"-a.example", "http://localhost"},
      {std::string(300, 'a'), "http://localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutSession(addressesFor(c.host)), expected(c.root)) << c.host;
  }

  service_.reset();
  auto settings = sandbox_.settings();
  settings["TUNELARK_DOMAIN"] = "https://music.example.org/";
  sandbox_.writeDotenv(settings);
  service_ = std::make_unique<ServiceProcess>(sandbox_.directory(), Environment{});
  ASSERT_TRUE(service_->waitUntilServing(sandbox_.port())) << service_->standardError();
  for (const std::string host : {"127.0.0.1", "evil.example", "evil.example/phish?"}) {
    EXPECT_EQ(withoutSession(addressesFor(host)), expected("https://music.example.org")) << host;
  }
}

// mpdscribble stamps a play with its end, a ListenBrainz client with its start: whichever
// reports a 35-second play first, the two reports are one listen.
TEST_F(AudioscrobblerRoutesTest, AnEndStampedPlayAndAListenBrainzListenOfItAreOneListen) {
  auto lines = handshake();
  ASSERT_EQ(lines.size(), 4u);
  const std::string submissions = lines[3].substr(lines[3].find("/apis/"));
  EXPECT_EQ(submissions, "/apis/audioscrobbler/submission/end");
  const std::int64_t end = unixNow() - 100;
  auto mpdscribble = [&](const std::string& track) {
    return post(submissions, fmt::format("s={}&a[0]=Portishead&t[0]={}&i[0]={}&o[0]=P&l[0]=35",
                                         lines[1], track, end))
        .body;
  };
  auto listenBrainz = [&](const std::string& track) {
    http::Headers headers;
    headers.add("Authorization", std::string("Token ") + kToken);
    const std::string body = fmt::format(
        R"({{"listen_type":"single","payload":[{{"listened_at":{},"track_metadata":{{)"
        R"("artist_name":"Portishead","track_name":"{}","additional_info":{{"duration":35}}}}}}]}})",
        end - 35, track);
    return httpRequest(sandbox_.port(), "POST", "/apis/listenbrainz/1/submit-listens", body,
                       headers)
        .body;
  };
  EXPECT_EQ(mpdscribble("Roads"), "OK\n");
  EXPECT_EQ(listenBrainz("Roads"), R"({"status":"ok"})");
  EXPECT_EQ(listenBrainz("Glory Box"), R"({"status":"ok"})");
  EXPECT_EQ(mpdscribble("Glory Box"), "OK\n");
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace tunelark::testing
