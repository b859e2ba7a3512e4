#include "imports/batch_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/metrics.h"
#include "imports/batch_catalogue.h"
#include "imports/batch_counts.h"
#include "ingest/scrobbles.h"
#include "platform/crypto.h"
#include "store/sql_time.h"
#include "store/transaction_retry.h"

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
// database's.
TimePoint asStored(TimePoint at) {
  return store::parseSqlTime(store::formatSqlTime(at)).value_or(at);
}

// The record's span, its times as the columns keep them.
ingest::PlaySpan storedSpan(const ingest::ListenRecord& record) {
  ingest::PlaySpan span = ingest::spanOf(record);
  return {asStored(span.at), asStored(span.from), asStored(span.to), span.source};
}

struct Window {
  TimePoint from, to;
};

// A play stored or deleted near the batch, with the key of its track's name.
struct KnownPlay {
  TimePoint from, to;
  std::string source;
  std::string key;
  std::string deletedUuid;  // the row of `deleted_listens`, for a deleted play
};
using KnownPlays = std::multimap<TimePoint, KnownPlay>;

// The plays stored and deleted near the batch's times, by time.
Result<KnownPlays> knownPlays(store::Transaction& tx, const std::string& user,
                              std::span<const ingest::ListenRecord> records) {
  std::vector<Window> windows;
  windows.reserve(records.size());
  for (const auto& record : records) {
    const auto span = storedSpan(record);
    windows.push_back({ingest::earliestCandidate(span), ingest::latestCandidate(span)});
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
        "{}(SELECT 0, s.`created_at`, COALESCE(s.`span_start`, s.`created_at`), "
        "COALESCE(s.`span_end`, s.`created_at`), s.`source`, {} FROM `scrobbles` s "
        "JOIN `tracks` t ON t.`uuid` = s.`track` "
        "WHERE s.`user` = UUID_TO_BIN(?, true) AND s.`created_at` BETWEEN ? AND ?) UNION ALL "
        "(SELECT HEX(d.`uuid`), d.`created_at`, d.`span_start`, d.`span_end`, d.`source`, {} "
        "FROM `deleted_listens` d JOIN `tracks` t ON t.`uuid` = d.`track` "
        "WHERE d.`user` = UUID_TO_BIN(?, true) AND d.`created_at` BETWEEN ? AND ?)",
        sql.empty() ? "" : " UNION ALL ", nameKeySql("t.`name`"), nameKeySql("t.`name`"));
    const std::string from = store::formatSqlTime(range.from);
    const std::string to = store::formatSqlTime(range.to);
    params.insert(params.end(), {user, from, to, user, from, to});
  }
  auto result = tx.query(sql, params);
  if (!result) return result.error();
  KnownPlays plays;
  for (const auto& row : result->rows) {
    auto at = store::parseSqlTime(row.text(1));
    auto from = store::parseSqlTime(row.text(2));
    auto to = store::parseSqlTime(row.text(3));
    if (!at || !from || !to) continue;
    plays.emplace(*at, KnownPlay{*from, *to, row.text(4), row.text(5),
                                 row.text(0) == "0" ? "" : row.text(0)});
  }
  return plays;
}

// What the same-play rule makes of the record among the known plays: the same play as a
// deleted one, as a stored one, or neither (kStored). With kRestore the deleted plays are
// passed over, and those the record is the same play as are added to `restored`.
ingest::ListenOutcome knownIn(const KnownPlays& plays, const ingest::ListenRecord& record,
                              const std::string& key, ingest::DeletedPlays deleted,
                              std::vector<std::string>* restored = nullptr) {
  const auto sent = storedSpan(record);
  ingest::ListenOutcome outcome = ingest::ListenOutcome::kStored;
  for (auto it = plays.lower_bound(ingest::earliestCandidate(sent));
       it != plays.end() && it->first <= ingest::latestCandidate(sent); ++it) {
    const KnownPlay& play = it->second;
    if (play.key != key ||
        !ingest::samePlay({it->first, play.from, play.to, play.source}, sent, record.stamp)) {
      continue;
    }
    if (play.deletedUuid.empty()) {
      outcome = ingest::ListenOutcome::kSamePlay;
    } else if (deleted == ingest::DeletedPlays::kKeepOut) {
      return ingest::ListenOutcome::kDeletedBefore;
    } else if (restored != nullptr) {
      restored->push_back(play.deletedUuid);
    }
  }
  return outcome;
}

// Forgets the deleted plays that the batch brought back.
Status forgetDeleted(store::Transaction& tx, const std::vector<std::string>& restored) {
  if (restored.empty()) return {};
  std::string list;
  std::vector<store::SqlParam> params;
  for (const auto& uuid : restored) {
    list += list.empty() ? "UNHEX(?)" : ", UNHEX(?)";
    params.emplace_back(uuid);
  }
  auto forgotten = tx.query("DELETE FROM `deleted_listens` WHERE `uuid` IN (" + list + ")", params);
  if (!forgotten) return forgotten.error();
  return {};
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
  const char* row = "(?, ?, ?, ?, ?, ?, ?, ?)";
  std::string lastUuid;
  std::vector<std::chrono::system_clock::time_point> times;
  times.reserve(stored.size());
  for (size_t first = 0; first < stored.size(); first += kScrobblesPerInsert) {
    const size_t last = std::min(stored.size(), first + kScrobblesPerInsert);
    std::string rows;
    std::vector<store::SqlParam> params;
    params.reserve((last - first) * 8);
    for (size_t i = first; i < last; ++i) {
      const auto& record = *stored[i];
      store::SqlParam ip = nullptr;
      if (record.ip && !record.ip->empty()) ip = store::Blob{*record.ip};
      auto trackBytes = uuidBytes(tracks[i]);
      if (!trackBytes || record.userUuid != user) return Error{"Failed to insert scrobble!"};
      lastUuid = platform::newTimeUUID();
      const auto span = ingest::spanOf(record);
      params.insert(params.end(),
                    {store::Blob{*uuidBytes(lastUuid)}, store::formatSqlTime(record.listenedAt),
                     std::move(ip), store::Blob{*userBytes}, store::Blob{std::move(*trackBytes)},
                     std::string(record.source), store::formatSqlTime(span.from),
                     store::formatSqlTime(span.to)});
      times.push_back(record.listenedAt);
      rows += i == first ? "" : ", ";
      rows += row;
    }
    auto inserted = tx.query(
        "INSERT INTO `scrobbles` (`uuid`, `created_at`, `created_ip`, `user`, `track`, "
        "`source`, `span_start`, `span_end`) VALUES " +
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
                               std::span<const ingest::ListenRecord> records, NameKeys& keys,
                               ingest::DeletedPlays deleted) {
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

  auto plays = knownPlays(tx, user, records);
  if (!plays) return plays.error();
  // Every listen that is not a play stored or deleted before the batch may be stored: the catalogue
  // reads ahead for all of them.
  std::vector<const ingest::ListenRecord*> candidates;
  auto counted = [&batch](ingest::ListenOutcome outcome) {
    ++(outcome == ingest::ListenOutcome::kDeletedBefore ? batch.deleted : batch.present);
  };
  for (const auto& record : records) {
    auto known = knownIn(*plays, record, keys.of(record.track), deleted);
    if (known == ingest::ListenOutcome::kStored) {
      candidates.push_back(&record);
    } else {
      counted(known);
    }
  }
  BatchCatalogue catalogue(tx, keys);
  if (Status read = catalogue.prefetch(candidates); !read) return read.error();

  std::vector<const ingest::ListenRecord*> stored;
  std::vector<std::string> tracks;
  std::vector<std::string> restored;
  for (const auto* record : candidates) {
    // A play stored earlier in this batch counts as a stored one.
    if (auto known = knownIn(*plays, *record, keys.of(record->track), deleted, &restored);
        known != ingest::ListenOutcome::kStored) {
      counted(known);
      continue;
    }
    auto matched = catalogue.match(*record, batch.artists, batch.albums, batch.tracks);
    if (!matched) return matched.error();
    const auto span = storedSpan(*record);
    plays->emplace(span.at, KnownPlay{span.from, span.to, std::string(record->source),
                                      std::move(matched->trackNameKey), ""});
    stored.push_back(record);
    tracks.push_back(std::move(matched->trackUuid));
  }
  batch.fresh = stored.size();
  if (Status written = catalogue.write(); !written) return written.error();
  if (Status inserted = insertScrobbles(tx, stored, tracks); !inserted) return inserted.error();
  if (Status forgotten = forgetDeleted(tx, restored); !forgotten) return forgotten.error();
  return batch;
}

Result<StoredBatch> storeBatchOnItsOwn(store::Database& db,
                                       std::span<const ingest::ListenRecord> records,
                                       NameKeys& keys, ingest::DeletedPlays deleted) {
  StoredBatch batch;
  if (records.empty()) return batch;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    Result<StoredBatch> stored = Error{""};
    try {
      stored = storeBatch(tx, records, keys, deleted);
    } catch (const std::exception& failure) {
      logf("Batch of listens failed: {}", failure.what());
      return Error{"Failed to store the batch"};
    }
    if (!stored) return stored.error();
    batch = std::move(*stored);
    return {};
  });
  if (!outcome.ok()) return outcome.status.error();
  const std::string_view source = records.front().source;
  auto count = [source](std::uint64_t times, ingest::ListenOutcome counted) {
    for (std::uint64_t i = 0; i < times; ++i) metrics::countListen(source, counted);
  };
  count(batch.fresh, ingest::ListenOutcome::kStored);
  count(batch.present, ingest::ListenOutcome::kSamePlay);
  count(batch.deleted, ingest::ListenOutcome::kDeletedBefore);
  return batch;
}

}  // namespace tunelark::imports
