#include "imports/batch_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "imports/batch_catalogue.h"
#include "imports/batch_counts.h"
#include "ingest/scrobbles.h"
#include "platform/crypto.h"
#include "store/sql_time.h"

namespace tunelark::imports {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Keys kept between batches at most: enough for the names of many batches, small beside the
// rest of an import's memory.
constexpr size_t kKeptKeys = 50000;
constexpr size_t kScrobblesPerInsert = 1000;
// Same-play windows closer than this are read as one range, and no more than so many ranges.
constexpr std::chrono::seconds kJoinedGap{3600};
constexpr size_t kMostRanges = 16;

// A time as the column keeps it (microseconds), so comparisons in memory agree with the
// database's BETWEEN.
TimePoint asStored(TimePoint at) {
  return store::parseSqlTime(store::formatSqlTime(at)).value_or(at);
}

struct Window {
  TimePoint from, to;
};

// The plays stored near the batch's times, with the keys of their tracks' names, by time.
Result<std::multimap<TimePoint, std::string>> storedPlays(
    store::Transaction& tx, const std::string& user,
    std::span<const ingest::ListenRecord> records) {
  std::vector<Window> windows;
  windows.reserve(records.size());
  for (const auto& record : records) {
    windows.push_back(
        {record.listenedAt - ingest::kSamePlayWindow, record.listenedAt + ingest::kSamePlayWindow});
  }
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.from < b.from; });
  // The windows, joined where they are close, as a few ranges of the (user, created_at)
  // index: the read costs what the plays near the batch cost, however long the account's
  // history. Many ranges in one OR made MariaDB scan the whole account's plays instead; a few
  // selects of one range each are read as ranges. The plays between two close windows are read
  // too, and told apart in memory.
  auto cluster = [&windows](std::chrono::seconds gap) {
    std::vector<Window> joined;
    for (const auto& window : windows) {
      if (!joined.empty() && window.from <= joined.back().to + gap) {
        joined.back().to = std::max(joined.back().to, window.to);
      } else {
        joined.push_back(window);
      }
    }
    return joined;
  };
  std::chrono::seconds gap = kJoinedGap;
  std::vector<Window> ranges = cluster(gap);
  while (ranges.size() > kMostRanges) ranges = cluster(gap *= 4);
  std::string sql;
  std::vector<store::SqlParam> params;
  for (const auto& range : ranges) {
    sql += fmt::format(
        "{}(SELECT s.`created_at`, {} FROM `scrobbles` s JOIN `tracks` t ON t.`uuid` = s.`track` "
        "WHERE s.`user` = UUID_TO_BIN(?, true) AND s.`created_at` BETWEEN ? AND ?)",
        sql.empty() ? "" : " UNION ALL ", nameKeySql("t.`name`"));
    params.insert(params.end(),
                  {user, store::formatSqlTime(range.from), store::formatSqlTime(range.to)});
  }
  auto result = tx.query(sql, params);
  if (!result) return result.error();
  std::multimap<TimePoint, std::string> plays;
  for (const auto& row : result->rows) {
    if (auto at = store::parseSqlTime(row.text(0))) plays.emplace(*at, row.text(1));
  }
  return plays;
}

bool samePlayIn(const std::multimap<TimePoint, std::string>& plays, TimePoint at,
                const std::string& key) {
  const TimePoint from = asStored(at - ingest::kSamePlayWindow);
  const TimePoint to = asStored(at + ingest::kSamePlayWindow);
  for (auto it = plays.lower_bound(from); it != plays.end() && it->first <= to; ++it) {
    if (it->second == key) return true;
  }
  return false;
}

// The scrobbles, and the batch's all-time counts once for the whole batch (the trigger counts
// only their periods). UUIDs go as the bytes UUID_TO_BIN would make of them: that function is
// a stored routine here, and three calls a row cost more than the row's insert.
Status insertScrobbles(store::Transaction& tx, std::span<const ingest::ListenRecord* const> stored,
                       std::span<const std::string> tracks) {
  if (stored.empty()) return {};
  const std::string& user = stored.front()->userUuid;
  auto userBytes = uuidBytes(user);
  if (!userBytes) return Error{"Failed to insert scrobble!"};
  auto countedHere = BatchCounts::accepted(tx);
  if (!countedHere) return countedHere.error();
  BatchCounts counts(tx);
  if (*countedHere) {
    if (Status told = counts.countsOf(stored.size()); !told) return told;
  }
  const char* row = "(?, ?, ?, ?, ?, ?)";
  std::string lastUuid;
  std::vector<std::chrono::system_clock::time_point> times;
  times.reserve(stored.size());
  for (size_t first = 0; first < stored.size(); first += kScrobblesPerInsert) {
    const size_t last = std::min(stored.size(), first + kScrobblesPerInsert);
    std::string rows;
    std::vector<store::SqlParam> params;
    params.reserve((last - first) * 6);
    for (size_t i = first; i < last; ++i) {
      const auto& record = *stored[i];
      store::SqlParam ip = nullptr;
      if (record.ip && !record.ip->empty()) ip = store::Blob{*record.ip};
      auto trackBytes = uuidBytes(tracks[i]);
      if (!trackBytes || record.userUuid != user) return Error{"Failed to insert scrobble!"};
      lastUuid = platform::newUUID();
      params.insert(params.end(),
                    {store::Blob{*uuidBytes(lastUuid)}, store::formatSqlTime(record.listenedAt),
                     std::move(ip), store::Blob{*userBytes}, store::Blob{std::move(*trackBytes)},
                     std::string(record.source)});
      times.push_back(record.listenedAt);
      rows += i == first ? "" : ", ";
      rows += row;
    }
    auto inserted = tx.query(
        "INSERT INTO `scrobbles` (`uuid`, `created_at`, `created_ip`, `user`, `track`, "
        "`source`) VALUES " +
            rows,
        params);
    if (!inserted) return inserted.error().withMessage("Failed to insert scrobble!");
  }
  counts.inserted();
  if (*countedHere) {
    if (Status counted = counts.count(user, times, tracks); !counted) return counted;
  }
  // All the batch's rows commit or none: any one of them witnesses the commit.
  tx.setCommitWitness(ingest::scrobbleWitness(std::move(lastUuid)));
  return {};
}

}  // namespace

Result<StoredBatch> storeBatch(store::Transaction& tx,
                               std::span<const ingest::ListenRecord> records, NameKeys& keys) {
  StoredBatch batch;
  if (records.empty()) return batch;
  const std::string& user = records.front().userUuid;
  // The same lock as the same-play rule of every other source takes (ingest/listen_record.h):
  // a client's listen of this account waits for the batch, and the batch's reads, which begin
  // once it holds the lock, see what the client committed.
  auto locked =
      tx.query("SELECT 1 FROM `users` WHERE `uuid` = UUID_TO_BIN(?, true) FOR UPDATE", {user});
  if (!locked) return locked.error();

  if (keys.size() > kKeptKeys) keys.forget();
  std::vector<std::string_view> names;
  for (const auto& record : records) {
    names.push_back(record.track);
    names.push_back(record.album);
    for (const auto& artist : record.artists) names.push_back(artist.name);
    if (record.albumArtists) {
      for (const auto& artist : *record.albumArtists) names.push_back(artist.name);
    }
  }
  if (Status learned = keys.learn(names, tx); !learned) return learned.error();

  auto plays = storedPlays(tx, user, records);
  if (!plays) return plays.error();
  // Every listen that is not a play stored before the batch may be stored: the catalogue
  // reads ahead for all of them.
  std::vector<const ingest::ListenRecord*> candidates;
  for (const auto& record : records) {
    if (!samePlayIn(*plays, record.listenedAt, keys.of(record.track))) {
      candidates.push_back(&record);
    }
  }
  BatchCatalogue catalogue(tx, keys);
  if (Status read = catalogue.prefetch(candidates); !read) return read.error();

  std::vector<const ingest::ListenRecord*> stored;
  std::vector<std::string> tracks;
  for (const auto* record : candidates) {
    // A play stored earlier in this batch counts as a stored one.
    if (samePlayIn(*plays, record->listenedAt, keys.of(record->track))) {
      ++batch.present;
      continue;
    }
    auto matched = catalogue.match(*record, batch.artists, batch.albums, batch.tracks);
    if (!matched) return matched.error();
    plays->emplace(asStored(record->listenedAt), std::move(matched->trackNameKey));
    stored.push_back(record);
    tracks.push_back(std::move(matched->trackUuid));
  }
  batch.present += records.size() - candidates.size();
  batch.fresh = stored.size();
  if (Status written = catalogue.write(); !written) return written.error();
  if (Status inserted = insertScrobbles(tx, stored, tracks); !inserted) return inserted.error();
  return batch;
}

}  // namespace tunelark::imports
