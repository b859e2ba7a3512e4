// The batched store of a real import gives what storing one listen at a time through the
// ingestion seam gives: the same catalogue rows and links, the same scrobbles, the same
// same-play outcomes (in-batch duplicates and listens a client stored meanwhile included), and
// counts that equal a recount. A dry run's probe foresees the catalogue rows each listen creates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "catalogue/catalogue_probe.h"
#include "imports/batch_counts.h"
#include "imports/batch_store.h"
#include "imports/import_fixture.h"
#include "ingest/listen_record.h"
#include "ingest/scrobbles.h"
#include "reads/period_recount.h"
#include "store/transaction_retry.h"
#include "support/test_database.h"

namespace tunelark::imports {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

constexpr std::string_view kSource = "listenbrainz";
const auto kStart = std::chrono::system_clock::time_point(seconds(1700000000));

struct Name {
  std::string name, mbid, spotifyId, img = "";
};

struct Listen {
  int at;  // seconds after kStart
  std::vector<Name> artists;
  Name album;
  Name track;
  std::optional<std::vector<Name>> albumArtists = std::nullopt;
};

ingest::ListenRecord recordOf(const std::string& user, const Listen& listen) {
  ingest::ListenRecord record;
  record.userUuid = user;
  record.listenedAt = kStart + seconds(listen.at);
  auto artistsOf = [](const std::vector<Name>& names) {
    std::vector<ingest::ListenArtist> artists;
    for (const auto& name : names) {
      artists.push_back({name.name, name.mbid, name.spotifyId, name.img});
    }
    return artists;
  };
  record.artists = artistsOf(listen.artists);
  if (listen.albumArtists) record.albumArtists = artistsOf(*listen.albumArtists);
  record.album = listen.album.name;
  record.albumMbid = listen.album.mbid;
  record.albumSpotifyId = listen.album.spotifyId;
  record.albumImg = listen.album.img;
  record.track = listen.track.name;
  record.trackMbid = listen.track.mbid;
  record.trackSpotifyId = listen.track.spotifyId;
  record.durationSeconds = 180;
  record.source = kSource;
  record.receivedAt = record.listenedAt;
  return record;
}

// The rows of a statement as sorted lines, so two databases compare whatever their UUIDs.
std::vector<std::string> lines(store::Database& db, const std::string& sql) {
  auto result = db.query(sql);
  EXPECT_TRUE(result.ok()) << sql << ": " << (result.ok() ? "" : result.error().message);
  std::vector<std::string> text;
  if (!result.ok()) return text;
  for (const auto& row : result->rows) {
    std::string line;
    for (const auto& value : row.values) line += value.value_or("NULL") + " | ";
    text.push_back(std::move(line));
  }
  std::sort(text.begin(), text.end());
  return text;
}

// The catalogue and the history by names and identifiers.
std::vector<std::string> snapshot(store::Database& db) {
  const char* names[] = {
      "SELECT 'artist', `name`, `mbid`, `spotify_id`, COALESCE(`img`, '') FROM `artists`",
      "SELECT 'album', a.`name`, a.`mbid`, a.`spotify_id`, COALESCE(a.`img`, ''), (SELECT "
      "GROUP_CONCAT(r.`name` ORDER BY BINARY r.`name` SEPARATOR '+') FROM `album_artist` l JOIN "
      "`artists` r ON r.`uuid` = l.`artist` WHERE l.`album` = a.`uuid`) FROM `albums` a",
      "SELECT 'track', t.`name`, t.`mbid`, t.`spotify_id`, t.`length`, (SELECT "
      "GROUP_CONCAT(a.`name` ORDER BY BINARY a.`name` SEPARATOR '+') FROM `track_album` l JOIN "
      "`albums` a ON a.`uuid` = l.`album` WHERE l.`track` = t.`uuid`), (SELECT "
      "GROUP_CONCAT(r.`name` ORDER BY BINARY r.`name` SEPARATOR '+') FROM `track_artist` l JOIN "
      "`artists` r ON r.`uuid` = l.`artist` WHERE l.`track` = t.`uuid`), (SELECT COUNT(*) FROM "
      "`track_keys` k WHERE k.`track` = t.`uuid`) FROM `tracks` t",
      "SELECT 'scrobble', s.`created_at`, s.`source`, t.`name`, t.`mbid`, (SELECT "
      "GROUP_CONCAT(r.`name` ORDER BY BINARY r.`name` SEPARATOR '+') FROM `track_artist` l JOIN "
      "`artists` r ON r.`uuid` = l.`artist` WHERE l.`track` = t.`uuid`) FROM `scrobbles` s JOIN "
      "`tracks` t ON t.`uuid` = s.`track`",
  };
  std::vector<std::string> all;
  for (const char* sql : names) {
    auto part = lines(db, sql);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The lines only one side has, each marked with its side.
std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::string text;
  for (const auto& line : extra) text += "+ " + line + "\n";
  for (const auto& line : missing) text += "- " + line + "\n";
  return text;
}

// Every maintained count beside its recount.
void expectCountsEqualARecount(store::Database& db) {
  const std::pair<const char*, const char*> pairs[] = {
      {"SELECT HEX(`user`), `listens` FROM `user_listen_counts`",
       "SELECT HEX(`user`), COUNT(*) FROM `scrobbles` GROUP BY `user`"},
      {"SELECT HEX(`user`), HEX(`track`), `plays`, `chart_plays` FROM `user_track_plays`",
       "SELECT HEX(s.`user`), HEX(s.`track`), COUNT(*), COUNT(*) * (SELECT COUNT(*) FROM "
       "`track_album` l WHERE l.`track` = s.`track`) FROM `scrobbles` s GROUP BY s.`user`, "
       "s.`track`"},
      {"SELECT HEX(`user`), HEX(`artist`), `plays` FROM `user_artist_plays`",
       "SELECT HEX(s.`user`), HEX(l.`artist`), COUNT(*) FROM `scrobbles` s JOIN `track_artist` l "
       "ON l.`track` = s.`track` GROUP BY s.`user`, l.`artist`"},
      {"SELECT HEX(`user`), HEX(`album`), `plays` FROM `user_album_plays`",
       "SELECT HEX(s.`user`), HEX(l.`album`), COUNT(*) FROM `scrobbles` s JOIN `track_album` l "
       "ON l.`track` = s.`track` GROUP BY s.`user`, l.`album`"},
      {"SELECT HEX(`user`), `slot`, `listens` FROM `user_slot_counts`",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 900), "
       "COUNT(*) FROM `scrobbles` GROUP BY 1, 2"},
      {"SELECT HEX(`user`), `hour`, `listens` FROM `user_hour_counts`",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 3600), "
       "COUNT(*) FROM `scrobbles` GROUP BY 1, 2"},
      {"SELECT HEX(`user`), `day`, `listens` FROM `user_day_counts`",
       "SELECT HEX(`user`), FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', `created_at`) / 86400), "
       "COUNT(*) FROM `scrobbles` GROUP BY 1, 2"},
  };
  for (const auto& [kept, recount] : pairs) {
    EXPECT_EQ(lines(db, kept), lines(db, recount)) << kept;
  }
  reads::expectPeriodCountsEqualARecount(db, "after the batches");
}

// The artists, albums and tracks a listen created.
using Created = std::array<std::int64_t, 3>;

struct Outcome {
  size_t stored = 0, present = 0;
  std::vector<Created> created;  // by listen
  std::vector<bool> storedEach;  // by listen
};

Created catalogueRows(store::Database& db) {
  Created rows{};
  const char* tables[] = {"artists", "albums", "tracks"};
  for (size_t i = 0; i < rows.size(); ++i) {
    auto counted = store::getDbCount(db, std::string("SELECT COUNT(*) FROM `") + tables[i] + "`");
    rows[i] = counted.ok() ? *counted : -1;
  }
  return rows;
}

// One listen at a time through the ingestion seam, a transaction each.
Outcome storeOneByOne(store::Database& db, const std::string& user,
                      const std::vector<Listen>& listens) {
  std::vector<ingest::ListenRecord> records;
  for (const auto& listen : listens) records.push_back(recordOf(user, listen));
  Outcome outcome;
  Created before = catalogueRows(db);
  for (const auto& record : records) {
    auto batch = ingest::storeListens(db, {record});
    EXPECT_TRUE(batch.status.ok()) << batch.status.error().message;
    outcome.stored += batch.stored;
    outcome.present += batch.repeats;
    outcome.storedEach.push_back(batch.stored > 0);
    const Created after = catalogueRows(db);
    outcome.created.push_back({after[0] - before[0], after[1] - before[1], after[2] - before[2]});
    before = after;
  }
  return outcome;
}

// The rows a dry run's probe foresees for each listen, read on one transaction. A dry run
// probes only the listens that are not the same play as one before, `probedOnes` of them.
std::vector<Created> probeEach(store::Database& db, const std::vector<Listen>& listens,
                               const std::vector<bool>& probedOnes) {
  auto tx = db.begin();
  EXPECT_TRUE(tx.ok());
  std::vector<Created> created;
  if (!tx.ok()) return created;
  catalogue::CatalogueProbe probe;
  auto names = [](const std::vector<Name>& given) {
    std::vector<catalogue::ProbedName> probed;
    for (const auto& name : given) probed.push_back({name.name, name.mbid, name.spotifyId});
    return probed;
  };
  for (size_t i = 0; i < listens.size(); ++i) {
    const Listen& listen = listens[i];
    if (!probedOnes[i]) {
      created.push_back({});
      continue;
    }
    const auto artists = names(listen.artists);
    const auto albumArtists = names(listen.albumArtists.value_or(std::vector<Name>{}));
    catalogue::ProbedListen probed{artists,
                                   std::nullopt,
                                   {listen.album.name, listen.album.mbid, listen.album.spotifyId},
                                   {listen.track.name, listen.track.mbid, listen.track.spotifyId}};
    if (listen.albumArtists) probed.albumArtists = albumArtists;
    auto outcome = probe.probe(probed, *tx);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message;
    if (!outcome.ok()) break;
    created.push_back({static_cast<std::int64_t>(outcome->newArtists.size()),
                       outcome->newAlbum ? 1 : 0, outcome->newTrack ? 1 : 0});
  }
  tx->rollback();
  return created;
}

Outcome storeInBatches(store::Database& db, const std::string& user,
                       const std::vector<Listen>& listens, size_t size) {
  std::vector<ingest::ListenRecord> records;
  for (const auto& listen : listens) records.push_back(recordOf(user, listen));
  NameKeys keys;
  Outcome outcome;
  for (size_t first = 0; first < records.size(); first += size) {
    const size_t count = std::min(size, records.size() - first);
    StoredBatch batch;
    auto done = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
      auto stored = storeBatch(tx, std::span(records).subspan(first, count), keys, ingest::DeletedPlays::kKeepOut);
      if (!stored) return stored.error();
      batch = std::move(*stored);
      return {};
    });
    EXPECT_TRUE(done.ok()) << done.status.error().message;
    outcome.stored += batch.fresh;
    outcome.present += batch.present;
  }
  return outcome;
}

class ImportBatchTest : public ImportTest {};

TEST_F(ImportBatchTest, BatchesStoreWhatOneListenAtATimeStores) {
  const Name a{"Artist A", "", ""}, b{"Artist B", "", ""};
  std::vector<Listen> listens = {
      // Names equal under the collation are one row: case, accents, trailing spaces.
      {0, {{"Björk", "", ""}}, {"Homogenic", "", ""}, {"Jóga", "", ""}},
      {100, {{"BJORK", "", ""}}, {"homogenic ", "", ""}, {"JOGA", "", ""}},
      // The same play again within the window, in another case: not stored.
      {105, {{"Björk", "", ""}}, {"Homogenic", "", ""}, {"jóga", "", ""}},
      // An identifier fills in an artist's, and then finds the row under another name.
      {200, {{"Artist A", "mbid-a", ""}}, {"Album X", "album-m1", ""}, {"Song", "", ""}},
      {300, {{"Another name of A", "mbid-a", ""}}, {"Album X", "", ""}, {"Song 2", "", ""}},
      // An album follows the latest identifier; its old one then finds nothing.
      {400, {a}, {"Album X", "album-m2", ""}, {"Song 3", "", ""}},
      {500, {a}, {"Album Y", "album-m1", ""}, {"Song 4", "", ""}},
      // A track found by its identifier under another name, and a play near it by that name.
      {600, {a}, {"Album Y", "", ""}, {"Track T", "track-1", "sp-1"}},
      {700, {b}, {"Album Z", "", ""}, {"Track T renamed", "track-1", ""}},
      {705, {b}, {"Album Z", "", ""}, {"Track T renamed", "", ""}},
      {800, {b}, {"Album Z", "", ""}, {"Other", "", "sp-1"}},
      // One name on one album by two artists is two tracks; a shared artist is one.
      {900, {a}, {"Shared", "", ""}, {"Same", "", ""}},
      {1000, {b}, {"Shared", "", ""}, {"Same", "", ""}},
      {1100, {{"Artist C", "", ""}, b}, {"Shared", "", ""}, {"same", "", ""}},
      // Album artists of their own, Spotify ids alone, and characters past the BMP.
      {1200, {a}, {"Compilation", "", "sp-album"}, {"Song 5", "", ""}, std::vector<Name>{b}},
      {1300, {{"😀", "", "sp-artist"}}, {"😀", "", ""}, {"😀", "", ""}},
      {1310, {{"😎", "", ""}}, {"😎", "", ""}, {"😎", "", ""}},
      {1400, {{"Renamed", "", "sp-artist"}}, {"Other album", "", "sp-album"}, {"😀", "", ""}},
      // Names past their columns' 512 characters are cut as stored, and match when cut.
      {1420,
       {{std::string(600, 'a'), "", ""}},
       {std::string(520, 'b') + "1", "", ""},
       {std::string(513, 'c') + "1", "", ""}},
      {1440,
       {{std::string(600, 'a') + "x", "", ""}},
       {std::string(520, 'b') + "2", "", ""},
       {std::string(513, 'c') + "2", "", ""}},
      // Identical listens and near ones, inside a batch and across batches.
      {1500, {a}, {"Album X", "", ""}, {"Song", "", ""}},
      {1500, {a}, {"Album X", "", ""}, {"Song", "", ""}},
      {1510, {a}, {"Album X", "", ""}, {"song", "", ""}},
      {1511, {a}, {"Album X", "", ""}, {"song", "", ""}},
      // A match fills in what a row lacks: an artist's id and image, an album's image; a
      // stored artist id then stays.
      {1600, {{"Artist B", "mbid-b", "", "img-b"}}, {"Album Z", "", "", "img-z"}, {"Fill", "", ""}},
      {1700,
       {{"artist b", "mbid-other", "", "img-other"}},
       {"Album Z", "", "", "img-2"},
       {"Fill 2", "", ""}},
      // Of two tracks a listen's artists lead to, the one named as given byte for byte.
      {1800, {a}, {"Pair", "", ""}, {"Tune", "", ""}},
      {1900, {b}, {"Pair", "", ""}, {"tune", "", ""}},
      {2000, {b, a}, {"Pair", "", ""}, {"Tune", "", ""}},
      // A track takes a new identifier; its old one then finds nothing.
      {2100, {a}, {"Album Y", "", ""}, {"Track T", "track-2", ""}},
      {2200, {b}, {"Album Q", "", ""}, {"Elsewhere", "track-1", ""}},
  };
  // Listens hours apart and out of order, some the same play as another: many windows of the
  // same-play rule in one batch.
  for (int k = 19; k >= 0; --k) {
    listens.push_back({100000 + k * 7200, {a}, {"Album X", "", ""}, {"Hourly", "", ""}});
    if (k % 5 == 0)
      listens.push_back({100003 + k * 7200, {b}, {"Album Z", "", ""}, {"HOURLY", "", ""}});
  }
  testing::TestDatabase single;
  const std::string singleUser = makeAccount(single.db(), "alice");
  const Outcome expected = storeOneByOne(single.db(), singleUser, listens);
  const auto expectedRows = snapshot(single.db());
  ASSERT_EQ(expected.stored, 48u);
  testing::TestDatabase empty;
  const std::vector<Created> foreseen = probeEach(empty.db(), listens, expected.storedEach);
  ASSERT_EQ(foreseen.size(), listens.size());
  for (size_t i = 0; i < listens.size(); ++i) {
    EXPECT_EQ(foreseen[i], expected.created[i]) << "listen at " << listens[i].at;
  }
  // Stored again, every listen is the same play, except the one whose track was found by its
  // identifier under another name: the rule compares the names.
  const Outcome expectedAgain = storeOneByOne(single.db(), singleUser, listens);
  const auto expectedRowsAgain = snapshot(single.db());
  ASSERT_EQ(expectedAgain.stored, 1u);

  for (size_t size : {size_t{1}, size_t{3}, size_t{7}, listens.size()}) {
    testing::TestDatabase batched;
    const std::string user = makeAccount(batched.db(), "alice");
    const Outcome outcome = storeInBatches(batched.db(), user, listens, size);
    EXPECT_EQ(outcome.stored, expected.stored) << size;
    EXPECT_EQ(outcome.present, expected.present) << size;
    EXPECT_EQ(difference(snapshot(batched.db()), expectedRows), "") << size;
    const Outcome again = storeInBatches(batched.db(), user, listens, size);
    EXPECT_EQ(again.stored, expectedAgain.stored) << size;
    EXPECT_EQ(difference(snapshot(batched.db()), expectedRowsAgain), "") << size;
    expectCountsEqualARecount(batched.db());
  }
}

std::filesystem::path writeListens(const std::vector<std::pair<int, std::string>>& listens) {
  const auto file =
      std::filesystem::temp_directory_path() / (testing::uniqueName("listens") + ".jsonl");
  std::ofstream out(file);
  for (const auto& [at, track] : listens) {
    out << json::serialize(json::object{{"listened_at", 1700000000 + at},
                                        {"track_metadata", json::object{{"artist_name", "Artist"},
                                                                        {"release_name", "Album"},
                                                                        {"track_name", track}}}})
        << "\n";
  }
  return file;
}

TEST_F(ImportBatchTest, DuplicatesInsideABatchAreStoredOnce) {
  const std::vector<std::pair<int, std::string>> listens = {
      {0, "Song"},  {0, "Song"},  {5, "SONG"},  {5, "Other"}, {10, "song "},
      {21, "Song"}, {21, "Song"}, {31, "Song"}, {32, "Song"}, {42, "Other"},
  };
  const auto file = writeListens(listens);
  const std::string user = makeAccount("alice");
  const json::value dry = run(user, Format::kListenBrainz, true, {file});
  const json::value real = run(user, Format::kListenBrainz, false, {file});
  // Stored: Song at 0, Other at 5, Song at 21 and at 32, Other at 42. The play at 32 is 11 s
  // after the stored one at 21; the one at 31 between them was the same play as 21's.
  EXPECT_EQ(real.at("stored"), 5) << json::serialize(real);
  EXPECT_EQ(real.at("present"), 5) << json::serialize(real);
  EXPECT_EQ(dry.at("new"), real.at("new"));
  EXPECT_EQ(dry.at("present"), real.at("present"));
  EXPECT_EQ(dry.at("new_tracks"), real.at("new_tracks"));
  EXPECT_EQ(count("scrobbles"), 5);
  EXPECT_EQ(count("tracks"), 2);
  std::filesystem::remove(file);
}

TEST_F(ImportBatchTest, ListensAClientStoredDuringTheImportAreNotStoredTwice) {
  std::vector<std::pair<int, std::string>> listens;
  for (int i = 0; i < 100; ++i) listens.emplace_back(i * 200, "Track " + std::to_string(i));
  const auto file = writeListens(listens);
  const std::string user = makeAccount("alice");
  // Before the import's second transaction (the stop is asked before each one, and before each
  // read) a client sends three of its plays, a few seconds off: one the import stored already,
  // two of later batches.
  bool clientSent = false;
  auto clientSends = [&] {
    if (clientSent || count("scrobbles") != 25) return false;
    clientSent = true;
    for (int i : {3, 40, 99}) {
      auto record = recordOf(user, {i * 200 + 4,
                                    {{"Artist", "", ""}},
                                    {"Album", "", ""},
                                    {"track " + std::to_string(i), "", ""}});
      auto sent = ingest::storeListens(db(), {record});
      EXPECT_TRUE(sent.status.ok());
      EXPECT_EQ(sent.repeats, i == 3 ? 1u : 0u) << i;
    }
    return false;
  };
  const json::value report = run(db(), user, Format::kListenBrainz, false, {file}, clientSends, 25);
  EXPECT_EQ(report.at("stored"), 98) << json::serialize(report);
  EXPECT_EQ(report.at("present"), 2);
  EXPECT_EQ(count("scrobbles"), 100);
  EXPECT_EQ(count("tracks"), 100);
  expectCountsEqualARecount(db());
  std::filesystem::remove(file);
}

// Batches count their listens once per batch, the trigger only their periods: the counts
// equal a recount whatever the batch's size, with listens in this week, month and year, years
// ago, and before 1970 between two whole seconds; tracks with and without an album and with
// two artists.
TEST_F(ImportBatchTest, CountsOfBatchesEqualARecountInEveryWindow) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  const std::chrono::system_clock::time_point times[] = {
      now - hours(1),
      now - hours(1) + seconds(40),
      now - hours(24 * 12),
      now - hours(24 * 100),
      now - hours(24 * 400),
      kStart,
      std::chrono::system_clock::time_point(microseconds(-500000)),
      std::chrono::system_clock::time_point(microseconds(-86400LL * 1000000 - 1)),
      std::chrono::system_clock::time_point(seconds(3599)),
  };
  const Name a{"Artist A", "", ""}, b{"Artist B", "", ""};
  const std::vector<Listen> shapes = {
      {0, {a}, {"Album X", "", ""}, {"Song", "", ""}},
      {0, {a, b}, {"Album X", "", ""}, {"Duet", "", ""}},
      {0, {b}, {"", "", ""}, {"Single", "", ""}},
      {0, {b}, {"Album Y", "", ""}, {"Song", "", ""}},
  };
  // The last: a database that the service has not migrated to this release yet, whose
  // trigger counts every listen itself.
  const std::pair<size_t, bool> runs[] = {{1, false}, {4, false}, {1000, false}, {4, true}};
  for (const auto& [size, olderDatabase] : runs) {
    testing::TestDatabase fresh;
    if (olderDatabase) {
      std::ifstream in(std::filesystem::path(TUNELARK_SOURCE_DIR) /
                       "migrations/0009_period_counts.up.sql");
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const auto trigger = text.find("DROP TRIGGER IF EXISTS `scrobbles_counted`");
      ASSERT_NE(trigger, std::string::npos);
      ASSERT_TRUE(fresh.db().execScript(text.substr(trigger)).ok());
      ASSERT_TRUE(fresh.db().query("UPDATE `schema_migrations` SET `version` = 9").ok());
    }
    const std::string user = makeAccount(fresh.db(), "alice");
    std::vector<ingest::ListenRecord> records;
    for (size_t i = 0; i < std::size(times); ++i) {
      for (size_t k = 0; k < shapes.size(); ++k) {
        records.push_back(recordOf(user, shapes[(i + k) % shapes.size()]));
        records.back().listenedAt = times[i] + seconds(k * 600);
      }
    }
    NameKeys keys;
    for (size_t first = 0; first < records.size(); first += size) {
      auto done = store::withTransactionRetry(fresh.db(), [&](store::Transaction& tx) -> Status {
        auto stored = storeBatch(
            tx, std::span(records).subspan(first, std::min(size, records.size() - first)), keys,
            ingest::DeletedPlays::kKeepOut);
        return stored ? Status{} : Status{stored.error()};
      });
      ASSERT_TRUE(done.ok()) << done.status.error().message;
    }
    EXPECT_EQ(lines(fresh.db(), "SELECT COUNT(*) FROM `scrobbles`"),
              lines(fresh.db(), "SELECT " + std::to_string(records.size())))
        << size;
    expectCountsEqualARecount(fresh.db());
    // Not an empty comparison: the listens of this week are counted in their periods.
    EXPECT_NE(reads::keptPeriodCounts(fresh.db(), reads::periodWindowBound(fresh.db())), "")
        << size;
  }
}

// The trigger's variable never outlives the batch that set it: after a batch that stored its
// rows it is zero and the connection goes back to the pool; after an insert that failed with
// the variable still above zero, the connection is closed, and the next transaction (on a
// pool of one connection) counts its listen as always.
TEST_F(ImportBatchTest, TheBatchCountingNeverReachesAnotherStatement) {
  testing::TestDatabase fresh;
  store::DatabaseOptions one = fresh.options();
  one.maxOpen = 1;
  one.maxIdle = 1;
  auto pool = store::Database::open(one);
  ASSERT_TRUE(pool.ok()) << pool.error().message;
  store::Database& db = **pool;
  const std::string user = makeAccount(db, "alice");
  auto session = [&db] {
    auto tx = db.begin();
    EXPECT_TRUE(tx.ok());
    auto read = tx->query("SELECT CONNECTION_ID(), @`tunelark_rows_counted_by_writer`");
    EXPECT_TRUE(read.ok());
    return std::pair{read->rows[0].text(0), read->rows[0][1]};
  };
  auto storeOneListen = [&](int second) {
    auto stored = ingest::storeListens(
        db, {recordOf(user, {second, {{"Band", "", ""}}, {"Album", "", ""}, {"Song", "", ""}})});
    EXPECT_TRUE(stored.status.ok());
    EXPECT_EQ(stored.stored, 1u);
  };

  // A batch that stored its rows: the same connection again, the variable at zero.
  NameKeys keys;
  std::vector<ingest::ListenRecord> records = {
      recordOf(user, {0, {{"Band", "", ""}}, {"Album", "", ""}, {"Song", "", ""}}),
      recordOf(user, {1000, {{"Band", "", ""}}, {"Album", "", ""}, {"Other", "", ""}})};
  std::string before;
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    before = tx->query("SELECT CONNECTION_ID()")->rows[0].text(0);
    auto stored = storeBatch(*tx, records, keys, ingest::DeletedPlays::kKeepOut);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    ASSERT_TRUE(tx->commit().ok());
  }
  auto [afterBatch, leftByBatch] = session();
  EXPECT_EQ(afterBatch, before);
  EXPECT_EQ(leftByBatch, std::optional<std::string>("0"));
  storeOneListen(5000);
  expectCountsEqualARecount(db);

  // An insert that fails part-way with the variable set: the session is not reused.
  const std::string track =
      db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `tracks` LIMIT 1")->rows[0].text(0);
  const std::string taken =
      db.query("SELECT BIN_TO_UUID(`uuid`, true) FROM `scrobbles` LIMIT 1")->rows[0].text(0);
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    before = tx->query("SELECT CONNECTION_ID()")->rows[0].text(0);
    BatchCounts counts(*tx);
    ASSERT_TRUE(counts.countsOf(3).ok());
    // Two rows, the second of them a key already stored: the first row counted one down.
    auto failed = tx->query(
        "INSERT INTO `scrobbles` (`uuid`, `created_at`, `user`, `track`, `source`) VALUES "
        "(UUID_TO_BIN(UUID(), false), '2020-01-01', UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), "
        "'x'), (UUID_TO_BIN(?, true), '2020-01-02', UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), "
        "'x')",
        {user, track, taken, user, track});
    ASSERT_FALSE(failed.ok());
    auto left = tx->query("SELECT @`tunelark_rows_counted_by_writer`");
    ASSERT_TRUE(left.ok());
    EXPECT_NE(left->rows[0][0], std::optional<std::string>("0"));
  }
  auto [afterFailure, leftByFailure] = session();
  EXPECT_NE(afterFailure, before);
  EXPECT_EQ(leftByFailure, std::nullopt);
  storeOneListen(9000);
  expectCountsEqualARecount(db);
}

// UUIDs go to the database as the bytes its own UUID_TO_BIN(?, true) makes of them.
TEST_F(ImportBatchTest, UuidBytesAreTheDatabasesOwn) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0188f3a4-7b1c-7d2e-8f90-a1b2c3d4e5f6", true},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0188f3a47b1c7d2e8f90a1b2c3d4e5f6", false},
      {"{0188f3a4-7b1c-7d2e-8f90-a1b2c3d4e5f6}", false},
      {"0188f3a4-7b1c-7d2e-8f90-a1b2c3d4e5f", false},
      {"0188f3a4-7b1c-7d2e-8f90-a1b2c3d4e5fg", false},
      {"0188f3a4+7b1c-7d2e-8f90-a1b2c3d4e5f6", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    auto bytes = uuidBytes(text);
    ASSERT_EQ(bytes.has_value(), valid) << text;
    if (!valid) continue;
    auto same =
        db().query("SELECT UUID_TO_BIN(?, true) = ?", {std::string(text), store::Blob{*bytes}});
    ASSERT_TRUE(same.ok()) << text;
    EXPECT_EQ(same->rows[0].text(0), "1") << text;
  }
}

}  // namespace
}  // namespace tunelark::imports
