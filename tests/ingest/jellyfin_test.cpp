#include "ingest/jellyfin.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "ingest/ingest_fixture.h"
#include "ingest/now_playing.h"
#include "store/sql_time.h"

namespace tunelark::ingest {
namespace {

constexpr const char* kUser = "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b";

JellyfinRequest decoded(const boost::json::object& changes = {}) {
  auto body = decodeJellyfinRequest(IngestTest::jellyfinBody(changes));
  EXPECT_TRUE(body.ok()) << body.error().message;
  return body.ok() ? *body : JellyfinRequest{};
}

TEST(JellyfinTest, TimestampToSeconds) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"00:03:45", 225},
      {"00:04:24", 264},
      {"00:03:45.5000000", 225},
      {"01:00:00", 3600},
      {"1:2:3", 3723},
      {"3:45", 0},
      {"", 0},
      {"aa:bb:cc", 0},
      {"00:03:", 0},
      {"00:00:00", 0},
      // The most negative integer has no absolute value; it must not overflow the check.
      {"-9223372036854775808:00:00", 0},
      {"00:00:-9223372036854775808", 0},
      {"9223372036854775807:00:00", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(timestampToSeconds(c.text), c.seconds) << c.text;
}

TEST(JellyfinTest, Md5IsLowerCaseHex) {
  EXPECT_EQ(getMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(getMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(JellyfinTest, DecodesTheWebhookBody) {
  JellyfinRequest jf = decoded();
  EXPECT_EQ(jf.ItemType, "Audio");
  EXPECT_EQ(jf.Name, "Karma Police");
  EXPECT_EQ(jf.Artist, "Radiohead");
  EXPECT_EQ(jf.Album, "OK Computer");
  EXPECT_EQ(jf.RunTime, "00:04:24");
  EXPECT_EQ(jf.RunTimeTicks, 2640000000);
  EXPECT_EQ(jf.Year, 1997);
  EXPECT_EQ(jf.ServerID, "4f1c9e0b7d2a4c3e9b8a6f5e4d3c2b1a");
  EXPECT_EQ(jf.UserID, "8d5b6e1a-2c3f-4b7e-9a10-5f6e7d8c9b0a");
  EXPECT_EQ(jf.ProviderMusicbrainzartist, "a74b1b7f-71a5-4011-9441-d0b5e4122711");
  EXPECT_EQ(jf.ProviderMusicbrainzalbum, "b8aa5dd2-bd9a-3ac7-8b8b-1f2e1e7e0d7c");
  EXPECT_EQ(jf.ProviderMusicbrainztrack, "6c9ae6b8-1f0a-3a9e-8b1a-1c5bd1d7f9a2");

  auto anyCase =
      decodeJellyfinRequest(R"({"itemtype":"Audio","NAME":"x","provider_MusicBrainzTrack":"m"})");
  ASSERT_TRUE(anyCase.ok());
  EXPECT_EQ(anyCase->ItemType, "Audio");
  EXPECT_EQ(anyCase->Name, "x");
  EXPECT_EQ(anyCase->ProviderMusicbrainztrack, "m");

  // A wrong type in a field the parser never reads still refuses the body.
  for (const char* body :
       {R"({"Year":"1997"})", R"({"IsPaused":"False"})", R"({"RunTimeTicks":1.5})", R"({"Name":1})",
        "{\"IsPaused\": False}", "", "[]"}) {
    EXPECT_FALSE(decodeJellyfinRequest(body).ok()) << body;
  }
}

TEST(JellyfinTest, DedupKeyIsTheMd5OfTheEventIdentityAndTheAccount) {
  DedupKey key = jellyfinDedupKey(kUser, decoded());
  EXPECT_EQ(key.key, getMd5("8d5b6e1a-2c3f-4b7e-9a10-5f6e7d8c9b0a:Karma Police:Radiohead:"
                            "OK Computer:4f1c9e0b7d2a4c3e9b8a6f5e4d3c2b1a" +
                            std::string(kUser)));
  EXPECT_EQ(key.key, "3d99598aa58f145dbbd165cf0d781f3c");
  EXPECT_EQ(key.lifetime, std::chrono::seconds(264));
  EXPECT_EQ(jellyfinDedupKey(kUser, decoded({{"RunTime", "3:45"}})).lifetime,
            std::chrono::seconds(0));

  // Everything that names the event changes the key; what does not name it leaves it.
  for (const char* field : {"UserId", "Name", "Artist", "Album", "ServerId"}) {
    EXPECT_NE(jellyfinDedupKey(kUser, decoded({{field, "other"}})).key, key.key) << field;
  }
  EXPECT_NE(jellyfinDedupKey("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5c", decoded()).key, key.key);
  EXPECT_EQ(jellyfinDedupKey(kUser, decoded({{"NotificationType", "PlaybackStop"}})).key, key.key);
}

// The README's Handlebars template filled with `values` as the webhook plugin fills it: each
// value inserted as it is ({{{ }}}; the plugin's own quote escaping of some names is up to
// the caller).
std::string renderReadmeTemplate(const boost::json::object& values) {
  std::ifstream in(std::string(TUNELARK_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  size_t begin = readme.find("```handlebars\n");
  if (begin == std::string::npos) {
    ADD_FAILURE() << "no template in the README";
    return "";
  }
  begin += 14;
  std::string rendered = readme.substr(begin, readme.find("```", begin) - begin);
  for (size_t open = rendered.find("{{"); open != std::string::npos;
       open = rendered.find("{{", open)) {
    bool triple = rendered.compare(open, 3, "{{{") == 0;
    size_t nameBegin = open + (triple ? 3 : 2);
    size_t close = rendered.find("}}", nameBegin);
    std::string name = rendered.substr(nameBegin, close - nameBegin);
    const auto* value = values.if_contains(name);
    if (value == nullptr) {
      ADD_FAILURE() << "the template names " << name << ", which the plugin does not give";
      return "";
    }
    std::string plain =
        value->is_string() ? std::string(value->as_string()) : boost::json::serialize(*value);
    rendered.replace(open, close + (triple ? 3 : 2) - open, plain);
    open += plain.size();
  }
  return rendered;
}

boost::json::object pluginValues() {
  auto values =
      boost::json::parse(IngestTest::readFixture("jellyfin-playback-start.json")).as_object();
  values["NotificationUsername"] = values["Username"];
  return values;
}

// What the plugin does to the item's name (and a few other texts, not to the artist or the
// album) before it fills a template or serialises its data: a backslash before each '"'.
std::string pluginEscaped(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The template the README gives users, rendered the way the webhook plugin renders it, is a
// body the service decodes.
TEST(JellyfinTest, ReadmeTemplateRendersToADecodableBody) {
  std::string rendered = renderReadmeTemplate(pluginValues());
  auto body = decodeJellyfinRequest(rendered);
  ASSERT_TRUE(body.ok()) << body.error().message << "\n" << rendered;
  EXPECT_EQ(jellyfinDedupKey(kUser, *body).key, jellyfinDedupKey(kUser, decoded()).key);
  EXPECT_EQ(body->ItemType, "Audio");
  EXPECT_EQ(body->ProviderMusicbrainztrack, "6c9ae6b8-1f0a-3a9e-8b1a-1c5bd1d7f9a2");
}

// Names the README says the template loses, and the one it keeps: the plugin escapes only
// '"' and only in the item's name, and no helper of the plugin escapes for JSON.
TEST(JellyfinTest, ReadmeTemplateKeepsOnlyQuotesInTheTrackName) {
  struct Case {
    const char* field;
    std::string value;
    bool decodes;
  } cases[] = {
      {"Name", "\"Heroes\"", true},    {"Name", "C:\\Music", false},
      {"Name", "Tab\tName", false},    {"Artist", "\"Weird Al\" Yankovic", false},
      {"Album", "Back\\slash", false}, {"Album", "Tab\tAlbum", false},
  };
  for (const auto& c : cases) {
    auto values = pluginValues();
    values[c.field] = std::string_view(c.field) == "Name" ? pluginEscaped(c.value) : c.value;
    auto body = decodeJellyfinRequest(renderReadmeTemplate(values));
    EXPECT_EQ(body.ok(), c.decodes) << c.field << " " << c.value;
    if (body.ok() && c.decodes) {
      EXPECT_EQ(body->Name, c.value);
    }
  }
}

// With "Send All Properties" the plugin ignores the template and sends its data as JSON,
// every text escaped; the name still carries the plugin's backslash before each '"', which
// the decoder takes off again. The names, artists and albums arrive exactly.
TEST(JellyfinTest, SendAllPropertiesBodyKeepsEveryName) {
  struct Case {
    std::string name, artist, album;
  } cases[] = {
      {"\"Heroes\"", "David Bowie", "\"Heroes\""},
      {"Amish Paradise", "\"Weird Al\" Yankovic", "Bad Hair Day"},
      {"C:\\Music\\\"x\"", "Back\\slash", "Tab\tAlbum"},
      {"Tab\tName", "Line\nBreak", "\u00c9mile \U0001F3B5"},
  };
  for (const auto& c : cases) {
    // The plugin's data holds booleans and numbers as such (IsPaused false, Year 1997) and
    // ids as texts; the fixture has the same types.
    auto values =
        boost::json::parse(IngestTest::readFixture("jellyfin-playback-start.json")).as_object();
    values["Name"] = pluginEscaped(c.name);
    values["Artist"] = c.artist;
    values["Album"] = c.album;
    values["IsPaused"] = true;
    values["MediaSourceId"] = nullptr;
    auto body = decodeJellyfinRequest(boost::json::serialize(values));
    ASSERT_TRUE(body.ok()) << body.error().message << " " << c.name;
    EXPECT_EQ(body->Name, c.name);
    EXPECT_EQ(body->Artist, c.artist);
    EXPECT_EQ(body->Album, c.album);
  }
  // System.Text.Json writes '"' as \u0022; the decoder reads both forms alike.
  auto escaped = decodeJellyfinRequest(R"({"Name":"\\\u0022Heroes\\\u0022","Artist":"A"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->Name, "\"Heroes\"");
}

class JellyfinParseTest : public IngestTest {
 protected:
  Result<std::optional<DedupKey>> parse(const JellyfinRequest& jf) {
    auto tx = db().begin();
    EXPECT_TRUE(tx.ok());
    auto parsed = ParseJellyfinInput(cache(), account.uuid, jf, kAddress, *tx);
    if (parsed.ok()) {
      EXPECT_TRUE(tx->commit().ok());
    }
    return parsed;
  }

  void SetUp() override {
    IngestTest::SetUp();
    account = makeAccount("alice", "tokenA");
  }

  Account account;
};

TEST_F(JellyfinParseTest, ChecksRunInOrder) {
  struct Case {
    boost::json::object changes;
    const char* error;
  } cases[] = {
      {{{"ItemType", "audio"}}, "Media type not audio"},
      {{{"ItemType", "Video"}, {"Artist", ""}}, "Media type not audio"},
      {{{"ItemType", ""}}, "Media type not audio"},
      {{{"Artist", ""}, {"Album", ""}, {"Name", ""}}, "Missing artist data"},
      {{{"Album", ""}, {"Name", ""}}, "Missing album data"},
      {{{"Name", ""}}, "Missing track data"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(decoded(c.changes));
    ASSERT_FALSE(parsed.ok()) << boost::json::serialize(c.changes);
    EXPECT_EQ(parsed.error().message, c.error) << boost::json::serialize(c.changes);
  }
  EXPECT_EQ(count("artists"), 0);
  EXPECT_EQ(count("scrobbles"), 0);
}

TEST_F(JellyfinParseTest, StoresOneListenAndLeavesTheKeyToTheCaller) {
  auto before = std::chrono::system_clock::now();
  auto parsed = parse(decoded());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ((*parsed)->key, jellyfinDedupKey(account.uuid, decoded()).key);
  EXPECT_EQ((*parsed)->lifetime, std::chrono::seconds(264));
  EXPECT_FALSE(cache().getRedisKeyExists((*parsed)->key));

  auto row = db().query(
      "SELECT BIN_TO_UUID(s.`user`, true), s.`source`, s.`created_ip`, s.`created_at`, t.`name`, "
      "t.`length`, t.`mbid`, al.`name`, al.`mbid`, ar.`name`, ar.`mbid` FROM `scrobbles` s "
      "JOIN `tracks` t ON t.`uuid` = s.`track` JOIN `track_album` tal ON tal.`track` = t.`uuid` "
      "JOIN `albums` al ON al.`uuid` = tal.`album` JOIN `track_artist` ta ON ta.`track` = "
      "t.`uuid` JOIN `artists` ar ON ar.`uuid` = ta.`artist`");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_EQ(row->rows.size(), 1u);
  const auto& r = row->rows[0];
  EXPECT_EQ(r.text(0), account.uuid);
  EXPECT_EQ(r.text(1), "jellyfin");
  EXPECT_EQ(r[2], kAddress);
  auto at = store::parseSqlTime(r.text(3));
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, before - std::chrono::seconds(1));
  EXPECT_EQ(r.text(4), "Karma Police");
  EXPECT_EQ(r.text(5), "264");
  EXPECT_EQ(r.text(6), "6c9ae6b8-1f0a-3a9e-8b1a-1c5bd1d7f9a2");
  EXPECT_EQ(r.text(7), "OK Computer");
  EXPECT_EQ(r.text(8), "b8aa5dd2-bd9a-3ac7-8b8b-1f2e1e7e0d7c");
  EXPECT_EQ(r.text(9), "Radiohead");
  EXPECT_EQ(r.text(10), "a74b1b7f-71a5-4011-9441-d0b5e4122711");

  // The same song from an event without MusicBrainz ids matches the stored rows by name, and
  // heard within the first play's span it is the same play.
  auto plain = parse(decoded({{"Provider_musicbrainzartist", ""},
                              {"Provider_musicbrainzalbum", ""},
                              {"Provider_musicbrainztrack", ""},
                              {"UserId", "another-jellyfin-user"}}));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(count("artists"), 1);
  EXPECT_EQ(count("albums"), 1);
  EXPECT_EQ(count("tracks"), 1);
  EXPECT_EQ(count("scrobbles"), 1);
}

TEST_F(JellyfinParseTest, ARepeatIsRecognisedBeforeTheEventIsChecked) {
  JellyfinRequest video = decoded({{"ItemType", "Video"}});
  cache().setRedisValTtl(jellyfinDedupKey(account.uuid, video).key, "1", std::chrono::seconds(60));
  auto parsed = parse(video);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->has_value());
  EXPECT_EQ(count("scrobbles"), 0);
}

// Numbers at and past their limits: a run time over a day is no length (the track stores 0;
// the repeat key still lives for the run time as sent), and no number overflows, in the
// listen or in the now-playing report.
TEST_F(JellyfinParseTest, NumbersAtTheirLimits) {
  struct Case {
    const char* runTime;
    std::int64_t length;
  } cases[] = {
      {"00:04:24", 264},
      {"00:00:35.0", 35},
      {"24:00:00", 86400},
      {"24:00:01", 0},
      {"-1:00:00", 0},
      {"00:00:-1", 0},
      {"596524:00:00", 0},
      {"2147483648:00:00", 0},
      {"00:00:2147483648", 0},
      {"9223372036854775807:00:00", 0},
      {"9223372036854775808:00:00", 0},
      {"00:00:123456789012345678901234567890", 0},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    const std::string name = fmt::format("Numbers{}", n);
    // Without the fixture's recording id, which would match the first case's track.
    auto parsed =
        parse(decoded({{"RunTime", c.runTime}, {"Name", name}, {"Provider_musicbrainztrack", ""}}));
    ASSERT_TRUE(parsed.ok()) << c.runTime << ": " << parsed.error().message;
    ASSERT_TRUE(parsed->has_value()) << c.runTime;
    EXPECT_EQ((*parsed)->lifetime, std::chrono::seconds(timestampToSeconds(c.runTime)))
        << c.runTime;
    auto row = db().query("SELECT `length` FROM `tracks` WHERE `name` = ?", {name});
    ASSERT_TRUE(row.ok() && row->rows.size() == 1) << c.runTime;
    EXPECT_EQ(row->rows[0].text(0), std::to_string(c.length)) << c.runTime;
  }

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Ticks {
    std::int64_t runTime;
    std::int64_t position;
    std::int64_t duration;  // the report's, in seconds; 0 when unknown
  } ticks[] = {
      {2'640'000'000, 0, 264},
      {2'640'000'000, kMax, 264},
      {2'640'000'000, kMin, 264},
      {kMax, 0, 0},
      {kMin, kMin, 0},
      {kMax, kMax, 0},
      {864'000'000'000, 0, 86400},
      {864'010'000'000, 0, 0},
  };
  CacheNowPlaying store(cache());
  for (const auto& c : ticks) {
    auto event = decoded({{"RunTimeTicks", c.runTime}, {"PlaybackPositionTicks", c.position}});
    reportJellyfinNowPlaying(store, account.uuid, event,
                             WallTime(std::chrono::seconds(1'700'000'000)));
    auto playing = store.getNowPlaying(account.uuid);
    ASSERT_TRUE(playing.has_value()) << c.runTime << " " << c.position;
    EXPECT_EQ(playing->Duration, c.duration) << c.runTime << " " << c.position;
    auto lifetime = ttl("nowplaying:" + account.uuid);
    EXPECT_GT(lifetime, 0) << c.runTime << " " << c.position;
    EXPECT_LE(lifetime, std::max<std::int64_t>(c.duration, 600)) << c.runTime << " " << c.position;
  }
}

}  // namespace
}  // namespace tunelark::ingest
