// The door every listen enters by: the window of times, the same-play rule over every pair of
// sources whatever the order (start-, end- and arrival-stamped reports of one play), a track on
// repeat, deleted listens, and the rule holding with the cache stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/batch_store.h"
#include "imports/name_keys.h"
#include "ingest/ingest_fixture.h"
#include "ingest/ingress.h"
#include "ingest/listen_bounds.h"
#include "ingest/listen_record.h"
#include "reads/listen_deletion.h"
#include "store/transaction_retry.h"
#include "support/private_redis.h"

namespace tunelark::ingest {
namespace {

using std::chrono::seconds;

const WallTime kPlayStart = WallTime(seconds(1700000000));
constexpr std::int64_t kLength = 35;

struct Source {
  std::string_view name;
  Stamp stamp;
};

constexpr Source kSources[] = {
    {"listenbrainz", Stamp::kStart}, {"lastfm", Stamp::kStart},
    {"audioscrobbler", Stamp::kEnd}, {"jellyfin", Stamp::kArrival},
    {"navidrome", Stamp::kArrival},  {"multiscrobbler", Stamp::kStart},
    {"spotify", Stamp::kStart},      {"listenbrainz-export", Stamp::kStart},
};

const char* stampName(Stamp stamp) {
  switch (stamp) {
    case Stamp::kStart:
      return "start";
    case Stamp::kEnd:
      return "end";
    case Stamp::kArrival:
      return "arrival";
  }
  return "";
}

const char* outcomeName(ListenOutcome outcome) {
  switch (outcome) {
    case ListenOutcome::kStored:
      return "stored";
    case ListenOutcome::kSamePlay:
      return "same play";
    case ListenOutcome::kDeletedBefore:
      return "deleted before";
    case ListenOutcome::kRefused:
      return "refused";
  }
  return "";
}

// The report of the `play`-th play of a 35-second track on repeat as the source stamps it: at
// the start, at the end, or a second after the start (when the source heard of it), later by
// `late` for a resend.
ListenRecord reportOf(const std::string& user, const Source& source, int play,
                      seconds late = seconds(0)) {
  const WallTime start = kPlayStart + seconds(kLength * play);
  ListenRecord record;
  record.userUuid = user;
  record.listenedAt = source.stamp == Stamp::kEnd       ? start + seconds(kLength)
                      : source.stamp == Stamp::kArrival ? start + seconds(1)
                                                        : start;
  record.listenedAt += late;
  record.artists = {{"Portishead", "", "", ""}};
  record.album = "Dummy";
  record.track = "Roads";
  record.durationSeconds = kLength;
  record.source = source.name;
  record.stamp = source.stamp;
  record.receivedAt = record.listenedAt;
  return record;
}

class ListenDoorTest : public IngestTest {
 protected:
  ListenOutcome store(const ListenRecord& record) {
    auto batch = storeListens(db(), {record});
    EXPECT_TRUE(batch.status.ok()) << batch.status.error().message;
    return batch.outcomes.empty() ? ListenOutcome::kRefused : batch.outcomes.front().outcome;
  }

  std::int64_t listensOf(const std::string& user) {
    auto counted = store::getDbCount(
        db(), "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true)",
        std::vector<store::SqlParam>{user});
    return counted.ok() ? *counted : -1;
  }
};

// Every ordered pair of sources reporting one play: the second report is the same play, and
// the next play of the track on repeat, reported by the second source, is a listen of its
// own. From one source, a resend is the same play and the repeat is a listen.
TEST_F(ListenDoorTest, OnePlayIsOneListenFromEveryPairOfSourcesInEitherOrder) {
  int accounts = 0;
  for (const auto& first : kSources) {
    for (const auto& second : kSources) {
      const std::string context = std::string(first.name) + " (" + stampName(first.stamp) +
                                  ") then " + std::string(second.name) + " (" +
                                  stampName(second.stamp) + ")";
      const std::string user =
          makeAccount("pair" + std::to_string(accounts), "token" + std::to_string(accounts)).uuid;
      ++accounts;
      EXPECT_STREQ(outcomeName(store(reportOf(user, first, 0))), "stored") << context;
      const bool same = first.name == second.name;
      // A resend of the same source comes a little later: within the tolerance, or for a
      // source that stamps on arrival, within the play.
      const seconds late = !same                             ? seconds(0)
                           : second.stamp == Stamp::kArrival ? seconds(20)
                                                             : seconds(3);
      EXPECT_STREQ(outcomeName(store(reportOf(user, second, 0, late))), "same play") << context;
      EXPECT_STREQ(outcomeName(store(reportOf(user, second, 1))), "stored") << context;
      EXPECT_EQ(listensOf(user), 2) << context;
    }
  }
}

// A play of unknown length is a point: two sources are one play within the tolerance only.
TEST_F(ListenDoorTest, WithoutALengthTwoSourcesAreOnePlayWithinTenSeconds) {
  const struct {
    int apart;
    const char* second;
  } cases[] = {
      {0, "same play"}, {10, "same play"}, {-10, "same play"}, {11, "stored"}, {-11, "stored"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string user =
        makeAccount("point" + std::to_string(n), "tp" + std::to_string(n)).uuid;
    ++n;
    ListenRecord first = reportOf(user, kSources[0], 0);
    first.durationSeconds = 0;
    ListenRecord second = reportOf(user, kSources[3], 0);
    second.durationSeconds = 0;
    second.listenedAt = first.listenedAt + seconds(c.apart);
    second.receivedAt = second.listenedAt;
    EXPECT_STREQ(outcomeName(store(first)), "stored") << c.apart;
    EXPECT_STREQ(outcomeName(store(second)), c.second) << c.apart;
  }
}

// Outside the window an entry is refused on its own, with the window's reason; the good
// entries of its batch are stored.
TEST_F(ListenDoorTest, AnEntryOutsideTheWindowIsRefusedAloneWithItsReason) {
  const std::string user = makeAccount("window", "tokenwindow").uuid;
  const WallTime now = kPlayStart + seconds(100000);
  const struct {
    WallTime at;
    Stamp stamp;
    std::string_view reason;  // empty: stored
  } cases[] = {
      {WallTime(seconds(kEarliestListen - 1)), Stamp::kStart, kTooOld},
      {WallTime(seconds(kEarliestListen)), Stamp::kStart, ""},
      {WallTime(seconds(0)), Stamp::kStart, kTooOld},
      {now + seconds(kLatestListenAhead - 1), Stamp::kStart, ""},
      {now + seconds(kLatestListenAhead), Stamp::kStart, kTooNew},
      {now + seconds(kLatestListenAhead + kLength - 1), Stamp::kEnd, ""},
      {now + seconds(kLatestListenAhead + kLength), Stamp::kEnd, kTooNew},
      {WallTime(seconds(4102444800)), Stamp::kStart, kTooNew},  // 2100
  };
  std::vector<ListenRecord> records;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ListenRecord record = reportOf(user, kSources[i % 2], 0);
    record.track = "Track " + std::to_string(i);
    record.listenedAt = cases[i].at;
    record.stamp = cases[i].stamp;
    record.receivedAt = now;
    records.push_back(std::move(record));
  }
  auto batch = storeListens(db(), records);
  ASSERT_TRUE(batch.status.ok()) << batch.status.error().message;
  ASSERT_EQ(batch.outcomes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& outcome = batch.outcomes[i];
    EXPECT_EQ(outcome.outcome,
              cases[i].reason.empty() ? ListenOutcome::kStored : ListenOutcome::kRefused)
        << i;
    EXPECT_EQ(outcome.reason, cases[i].reason) << i;
  }
  EXPECT_EQ(batch.stored, 3u);
  EXPECT_EQ(batch.refused, 5u);
  EXPECT_EQ(listensOf(user), 3);
}

// A deleted listen stays deleted: the same play from any source, or imported again, is not
// stored; another play of the track is.
TEST_F(ListenDoorTest, ADeletedListenIsNotStoredAgainByAnySourceOrImport) {
  const std::string user = makeAccount("deleter", "tokendeleter").uuid;
  ASSERT_STREQ(outcomeName(store(reportOf(user, kSources[0], 0))), "stored");
  auto listen = db().query(
      "SELECT BIN_TO_UUID(`uuid`, true) FROM `scrobbles` WHERE `user` = UUID_TO_BIN(?, true)",
      {user});
  ASSERT_TRUE(listen.ok() && listen->rows.size() == 1);
  auto deleted = reads::deleteScrobble(db(), user, listen->rows[0].text(0));
  ASSERT_TRUE(deleted.ok() && *deleted == reads::Deletion::kDeleted);

  for (const auto& source : kSources) {
    EXPECT_STREQ(outcomeName(store(reportOf(user, source, 0))), "deleted before") << source.name;
  }
  imports::NameKeys keys;
  const std::vector<ListenRecord> imported = {reportOf(user, kSources[7], 0),
                                              reportOf(user, kSources[7], 1)};
  imports::StoredBatch batch;
  auto outcome = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto stored = imports::storeBatch(tx, imported, keys, DeletedPlays::kKeepOut);
    if (!stored) return stored.error();
    batch = std::move(*stored);
    return {};
  });
  ASSERT_TRUE(outcome.ok()) << outcome.status.error().message;
  EXPECT_EQ(batch.deleted, 1u);
  EXPECT_EQ(batch.fresh, 1u);
  EXPECT_EQ(listensOf(user), 1);

  // An import that restores deleted listens brings the play back and forgets its deletion.
  auto restored = store::withTransactionRetry(db(), [&](store::Transaction& tx) -> Status {
    auto stored = imports::storeBatch(tx, imported, keys, DeletedPlays::kRestore);
    if (!stored) return stored.error();
    batch = std::move(*stored);
    return {};
  });
  ASSERT_TRUE(restored.ok()) << restored.status.error().message;
  EXPECT_EQ(batch.deleted, 0u);
  EXPECT_EQ(batch.fresh, 1u);
  EXPECT_EQ(batch.present, 1u);
  EXPECT_EQ(count("deleted_listens"), 0);
  EXPECT_STREQ(outcomeName(store(reportOf(user, kSources[2], 0))), "same play");
  EXPECT_EQ(listensOf(user), 2);
}

// New listens' keys are time-based and arrive in the order they were made, whatever the
// listens' own times: read in the order of the stored keys, the rows of the door and of a batch
// come newest play first here, as they were stored.
TEST_F(ListenDoorTest, NewKeysAreTimeBasedAndArriveInTheOrderMade) {
  const std::string user = makeAccount("keys", "tokenkeys").uuid;
  std::vector<ListenRecord> records;
  for (int play = 5; play >= 0; --play) records.push_back(reportOf(user, kSources[0], play));
  for (size_t i = 0; i < 3; ++i) ASSERT_STREQ(outcomeName(store(records[i])), "stored");
  imports::NameKeys keys;
  auto batch = imports::storeBatchOnItsOwn(db(), std::span(records).subspan(3), keys,
                                           DeletedPlays::kKeepOut);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->fresh, 3u);
  auto rows = db().query(
      "SELECT BIN_TO_UUID(`uuid`, true), `created_at` FROM `scrobbles` WHERE `user` = "
      "UUID_TO_BIN(?, true) ORDER BY `uuid`",
      {user});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), records.size());
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    EXPECT_EQ(rows->rows[i].text(0)[14], '1') << rows->rows[i].text(0);
    if (i > 0) {
      EXPECT_GT(rows->rows[i - 1].text(1), rows->rows[i].text(1)) << i;
    }
  }
}

// Jellyfin's repeats are recognised by the database: with the cache stopped, after it came
// back empty, and from two instances that each have a cache of their own.
TEST_F(ListenDoorTest, JellyfinRepeatsAreOneListenWithTheCacheStoppedOrEmpty) {
  const std::string user = makeAccount("jelly", "tokenjelly").uuid;
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.start());
  auto own = store::Cache::connect(redis.options());
  ASSERT_TRUE(own.ok()) << own.error().message;
  WallTime now = kPlayStart;
  auto send = [&](store::Cache& cache) {
    return handleIngress(db(), cache, post("/api/v1/ingress/jellyfin", jellyfinBody()), user,
                         kAddress, [&now] { return now; })
        .body;
  };
  const std::string success = R"({"message":"success"})";
  EXPECT_EQ(send(**own), success);
  now += seconds(30);
  EXPECT_EQ(send(cache()), success);  // another instance, another cache
  redis.stop();
  now += seconds(30);
  EXPECT_EQ(send(**own), success);  // the cache stopped
  ASSERT_TRUE(redis.start());
  now += seconds(30);
  EXPECT_EQ(send(**own), success);  // back, and empty
  EXPECT_EQ(listensOf(user), 1);
}

}  // namespace
}  // namespace tunelark::ingest
