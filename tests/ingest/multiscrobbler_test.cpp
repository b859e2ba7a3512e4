/*
 * Follows a MultiScrobbler request from JSON body to stored listen. The plain tests need no
 * database: they pin the text a play time is turned into, the repeat key hashed from that text,
 * and the decoder's error messages. The MultiScrobblerParseTest cases decode a body, hand it to
 * ParseMultiScrobblerInput inside a transaction, commit on success, and then read the tables back
 * with SQL. The play time links the two halves: its text, offset included, goes into the key,
 * while its instant goes into the stored row and is held against the clock.
 */
#include "ingest/multiscrobbler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ingest/ingest_fixture.h"
#include "store/sql_time.h"

namespace tunelark::ingest {
namespace {

// The literal hashes further down are made with this id, so a change here changes each of them.
constexpr const char* kUser = "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b";

// A body that does not decode marks the test as failed but does not stop it: the caller goes on
// with a default request. The error text is read only on failure, because gtest evaluates the
// streamed part only then.
MultiScrobblerRequest decoded(const std::string& body) {
  auto data = decodeMultiScrobblerRequest(body);
  EXPECT_TRUE(data.ok()) << body << ": " << data.error().message;
  return data.ok() ? *data : MultiScrobblerRequest{};
}

// Trailing zeros of the fraction go (.50 becomes .5, .000 disappears) and a tenth digit is
// dropped. A zero offset is written as "+0000 UTC", whether sent as Z or +00:00; another offset
// stands twice, as in "+1200 +1200", since it has no zone name.
TEST(MultiScrobblerTest, PlayTimeTextKeepsTheOffsetAsSent) {
  struct Case {
    const char* sent;
    const char* text;
  } cases[] = {
      {"2021-08-15T10:11:12.5Z", "2021-08-15 10:11:12.5 +0000 UTC"},
      {"2021-08-15T10:11:12Z", "2021-08-15 10:11:12 +0000 UTC"},
      {"2021-08-15T10:11:12.000Z", "2021-08-15 10:11:12 +0000 UTC"},
      {"2021-08-15T10:11:12.123456789Z", "2021-08-15 10:11:12.123456789 +0000 UTC"},
      {"2021-08-15T10:11:12.1234567891Z", "2021-08-15 10:11:12.123456789 +0000 UTC"},
      {"2021-08-15T22:11:12.50+12:00", "2021-08-15 22:11:12.5 +1200 +1200"},
      {"2021-08-15T04:41:12-05:30", "2021-08-15 04:41:12 -0530 -0530"},
      {"2021-08-15T10:11:12+00:00", "2021-08-15 10:11:12 +0000 UTC"},
      {"2024-02-29T00:00:00Z", "2024-02-29 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto time = parseRfc3339(c.sent);
    ASSERT_TRUE(time.has_value()) << c.sent;
    EXPECT_EQ(formatPlayTime(*time), c.text) << c.sent;
  }
  // A default PlayTime is midnight on the first day of year 1, the text that also enters the key
  // when no play time was sent.
  EXPECT_EQ(formatPlayTime(PlayTime{}), "0001-01-01 00:00:00 +0000 UTC");

  // Each text breaks one rule: a space for the T, no offset, a point without digits, 29 February
  // outside a leap year, hour 24, a lower-case z, an offset without its colon, a two-digit year,
  // text after the end, and nothing at all.
  for (const char* bad :
       {"2021-08-15 10:11:12Z", "2021-08-15T10:11:12", "2021-08-15T10:11:12.Z",
        "2021-02-29T10:11:12Z", "2021-08-15T24:00:00Z", "2021-08-15T10:11:12z",
        "2021-08-15T10:11:12+1200", "21-08-15T10:11:12Z", "2021-08-15T10:11:12Z trailing", ""}) {
    EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
  }
}

// 10:11:12.5Z and 22:11:12.5+12:00 are both 1629022272.5 seconds after the epoch, yet their keys
// differ, because the key hashes the text with its offset and not the instant.
TEST(MultiScrobblerTest, SameInstantWithAnotherOffsetIsAnotherListen) {
  auto utc = parseRfc3339("2021-08-15T10:11:12.5Z");
  auto east = parseRfc3339("2021-08-15T22:11:12.5+12:00");
  ASSERT_TRUE(utc && east);
  EXPECT_EQ(utc->instant(), east->instant());
  EXPECT_EQ(utc->instant()->time_since_epoch(),
            std::chrono::seconds(1629022272) + std::chrono::milliseconds(500));

  // The bodies differ in playDate alone, so a difference between two keys comes from the time
  // text.
  auto key = [](const char* playDate) {
    return multiScrobblerDedupKey(
        kUser, decoded(std::string(R"({"track":"Paranoid Android","playDate":")") + playDate +
                       R"(","artists":["Radiohead"]})"));
  };
  DedupKey z = key("2021-08-15T10:11:12.5Z");
  // The hashed text is the time, the track and the user, joined by colons.
  EXPECT_EQ(z.key,
            getMd5("2021-08-15 10:11:12.5 +0000 UTC:Paranoid Android:" + std::string(kUser)));
  // The literal pins the result independently of getMd5, which the check above uses on its
  // expected side too.
  EXPECT_EQ(z.key, "69d940bf1a6ecc9ff081f220f278368b");
  // The key is to live for one day.
  EXPECT_EQ(z.lifetime, std::chrono::seconds(86400));
  EXPECT_EQ(key("2021-08-15T22:11:12.5+12:00").key, "cea0bca58a9bb679b4bdd53e3b7b6393");

  // Artists and album play no part: same track and time is the same listen.
  EXPECT_EQ(multiScrobblerDedupKey(
                kUser, decoded(R"({"track":"Paranoid Android","album":"Other",)"
                               R"("playDate":"2021-08-15T10:11:12.5Z","artists":["A","B"]})"))
                .key,
            z.key);
  // Without a play time the text carries the unset time.
  EXPECT_EQ(multiScrobblerDedupKey(kUser, decoded(R"({"track":"Paranoid Android"})")).key,
            "830cfff7cd48cbacb8462b7695aded53");
}

// The message names the member that failed. 9223372036854775808 is one more than a signed 64-bit
// integer holds, and it gets the same refusal as a fraction or a quoted number.
TEST(MultiScrobblerTest, DecoderRefusalsCarryTheDecodersText) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {R"({"playDate":"yesterday"})", "json: member playDate is not an RFC 3339 date-time"},
      {R"({"playDate":1629022272})", "json: member playDate is not an RFC 3339 date-time"},
      {R"({"duration":"225"})", "json: member duration is not an integer"},
      {R"({"duration":225.5})", "json: member duration is not an integer"},
      {R"({"duration":9223372036854775808})", "json: member duration is not an integer"},
      {R"({"duration":-1e300})", "json: member duration is not an integer"},
      {R"({"artists":"Radiohead"})", "json: member artists is not an array of strings"},
      {R"({"artists":["Radiohead",1]})", "json: member artists is not an array of strings"},
      {R"({"track":7})", "json: member track is not a string"},
  };
  for (const auto& c : cases) {
    auto data = decodeMultiScrobblerRequest(c.body);
    ASSERT_FALSE(data.ok()) << c.body;
    EXPECT_EQ(data.error().message, c.error) << c.body;
  }
  // Member names match whatever their case (ALBUM, playdate), and an unknown member such as extra
  // is passed over, even with an object inside.
  MultiScrobblerRequest data = decoded(
      R"({"Artists":["Thom Yorke","Jonny Greenwood"],"ALBUM":"A","Track":"T","Duration":383,)"
      R"("playdate":"2021-08-15T10:11:12.5Z","extra":{"nested":true}})");
  EXPECT_EQ(data.Artists, (std::vector<std::string>{"Thom Yorke", "Jonny Greenwood"}));
  EXPECT_EQ(data.Album, "A");
  EXPECT_EQ(data.Track, "T");
  EXPECT_EQ(data.Duration, 383);
  EXPECT_TRUE(data.hasPlayedAt);
}

class MultiScrobblerParseTest : public IngestTest {
 protected:
  // Commits only when the parse succeeded, so the tables can be read back afterwards. The result
  // is an error, a key, or success with no key; callers that need the key check has_value first. A
  // test that depends on the time passes its own clock.
  Result<std::optional<DedupKey>> parse(const std::string& body,
                                        const WallClock& now = systemWallClock()) {
    auto tx = db().begin();
    EXPECT_TRUE(tx.ok());
    auto parsed =
        ParseMultiScrobblerInput(cache(), account.uuid, decoded(body), kAddress, *tx, now);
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

TEST_F(MultiScrobblerParseTest, StoresTheListenWithEveryArtistAtThePlayTime) {
  auto parsed = parse(
      R"({"artists":["Daft Punk","Pharrell Williams","Nile Rodgers"],"album":"Random Access )"
      R"(Memories","track":"Get Lucky","duration":369,"playDate":"2021-08-15T22:11:12.5+12:00"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_TRUE(parsed->has_value());
  // The parse hands the key back without having written it to the cache.
  EXPECT_FALSE(cache().getRedisKeyExists((*parsed)->key));

  EXPECT_EQ(count("artists"), 3);
  // The artists are tied to the track, through track_artist; the album gets no artist links of its
  // own.
  EXPECT_EQ(count("album_artist"), 0);
  // GROUP_CONCAT sorts by name so that the expected text does not depend on row order: Nile
  // Rodgers was sent last but stands second.
  auto row = db().query(
      "SELECT s.`source`, s.`created_at`, s.`created_ip`, t.`name`, t.`length`, al.`name`, "
      "(SELECT GROUP_CONCAT(ar.`name` ORDER BY ar.`name` SEPARATOR '|') FROM `track_artist` ta "
      "JOIN `artists` ar ON ar.`uuid` = ta.`artist` WHERE ta.`track` = t.`uuid`) FROM "
      "`scrobbles` s JOIN `tracks` t ON t.`uuid` = s.`track` JOIN `track_album` tal ON "
      "tal.`track` = t.`uuid` JOIN `albums` al ON al.`uuid` = tal.`album`");
  ASSERT_TRUE(row.ok()) << row.error().message;
  ASSERT_EQ(row->rows.size(), 1u);
  const auto& r = row->rows[0];
  EXPECT_EQ(r.text(0), "multiscrobbler");
  // The row holds the instant in UTC: 22:11:12.5 at +12:00 is 10:11:12.5.
  EXPECT_EQ(r.text(1), "2021-08-15 10:11:12.500000");
  EXPECT_EQ(r[2], kAddress);
  EXPECT_EQ(r.text(3), "Get Lucky");
  EXPECT_EQ(r.text(4), "369");
  EXPECT_EQ(r.text(5), "Random Access Memories");
  EXPECT_EQ(r.text(6), "Daft Punk|Nile Rodgers|Pharrell Williams");
}

TEST_F(MultiScrobblerParseTest, EmptyRecordAndMissingPlayTime) {
  // With no playDate the listen takes its time from the clock, so it cannot lie before the call;
  // the second taken off is slack for the comparison.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto parsed = parse(R"({"artists":[],"track":"Untitled"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(count("artists"), 0);
  EXPECT_EQ(count("track_artist"), 0);
  // The body has no album, yet an album row is still made.
  EXPECT_EQ(count("albums"), 1);
  EXPECT_EQ(count("scrobbles"), 1);
  auto at = db().query("SELECT `created_at` FROM `scrobbles`");
  ASSERT_TRUE(at.ok());
  auto stored = store::parseSqlTime(at->rows[0].text(0));
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(*stored, before);
}

TEST_F(MultiScrobblerParseTest, FailedArtistNamesTheArtist) {
  // The database refuses to store this one artist.
  const std::string refused = "Refused Artist";
  ASSERT_TRUE(db().execScript("CREATE TRIGGER `refuse_artist` BEFORE INSERT ON `artists` FOR EACH "
                              "ROW IF NEW.`name` = '" +
                              refused + "' THEN SIGNAL SQLSTATE '45000'; END IF")
                  .ok());
  auto parsed =
      parse(R"({"artists":["Radiohead",")" + refused + R"(","Never tried"],"track":"T"})");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "Failed to map artist: " + refused);
}

// Numbers at and past their limits: a duration over a day is no length, and a play time
// before 2002-10-01 or an hour or more past the clock is refused for that record.
TEST_F(MultiScrobblerParseTest, NumbersAtTheirLimits) {
  // The clock stands at 2023-11-14T22:13:20Z. The limit is thus 23:13:20, which is refused, while
  // 23:13:19, at 3599 seconds ahead, is stored.
  const WallClock now = [] { return WallTime(std::chrono::seconds(1'700'000'000)); };
  const std::string earlier = "2023-11-14T20:00:00Z";  // two hours before the clock
  // A bad duration costs the length alone: -1 and 86401 are stored as 0, and the listen is kept. A
  // bad play time costs the record, also when the duration is out of range as well.
  struct Case {
    std::string duration;
    std::string playDate;
    std::optional<std::int64_t> storedLength;  // nothing: refused with `refusal`
    std::string_view refusal = "";
  } cases[] = {
      {"305", earlier, 305},
      {"0", earlier, 0},
      {"-1", earlier, 0},
      {"86400", earlier, 86400},
      {"86401", earlier, 0},
      {"2147483648", earlier, 0},
      {"9223372036854775807", earlier, 0},
      {"-9223372036854775808", earlier, 0},
      {"200", "2002-09-30T23:59:59Z", std::nullopt, kTooOld},
      {"200", "2002-10-01T00:00:00Z", 200},
      {"200", "2023-11-14T23:13:19Z", 200},
      {"200", "2023-11-14T23:13:20Z", std::nullopt, kTooNew},
      {"9223372036854775807", "2023-11-15T00:00:00Z", std::nullopt, kTooNew},
      {"200", "9999-12-31T23:59:59.999999999Z", std::nullopt, kTooNew},
      {"200", "0001-01-01T00:00:00Z", std::nullopt, kTooOld},
      {"200", "1970-01-01T00:00:00Z", std::nullopt, kTooOld},
      {"200", "1999-06-01T12:00:00Z", std::nullopt, kTooOld},
      {"200", "2099-01-01T00:00:00Z", std::nullopt, kTooNew},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    // The cases share one database, so each gets a track name of its own and the lookup below
    // finds that case's row or none.
    const std::string track = fmt::format("Numbers{}", n);
    // Doubled braces are fmt's escape for the literal braces of the JSON.
    std::string body =
        fmt::format(R"({{"artists":["A"],"track":"{}","duration":{},"playDate":"{}"}})", track,
                    c.duration, c.playDate);
    auto parsed = parse(body, now);
    auto row = db().query("SELECT `length` FROM `tracks` WHERE `name` = ?", {track});
    ASSERT_TRUE(row.ok());
    if (!c.storedLength) {
      ASSERT_FALSE(parsed.ok()) << body;
      EXPECT_EQ(parsed.error().message, c.refusal) << body;
      // A refused record leaves no track row behind.
      EXPECT_TRUE(row->rows.empty()) << body;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << body << ": " << parsed.error().message;
    ASSERT_EQ(row->rows.size(), 1u) << body;
    EXPECT_EQ(row->rows[0].text(0), std::to_string(*c.storedLength)) << body;
  }
}

}  // namespace
}  // namespace tunelark::ingest
