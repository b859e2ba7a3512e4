/*
 * Collects listens in a queue and works through it in transaction-sized slices, which either go to
 * the batch store or, in a dry run, are only compared and probed. add() flushes by itself only
 * when the queue is full, so the caller must end with flush() or the last listens are lost. A
 * slice gathers its counts and names apart from the report and adds them once its transaction has
 * succeeded. Dry-run slices also share the probe's state and imagined_, through which a later
 * listen is compared with earlier ones that were never written.
 */
#include "imports/listen_writer.h"

#include <algorithm>

#include "imports/batch_store.h"
#include "store/transaction_retry.h"

namespace tunelark::imports {
namespace {

// Listens read before they are stored: a few transactions' worth, so reading and storing take
// turns and no transaction is open while the file is read.
constexpr size_t kQueuedTransactions = 4;

// Counts every name but keeps only the first kReportExamples as text, so the report stays small
// however many names are new. Kept names are moved out, so `names` is not to be read afterwards.
void tally(NameTally& tally, std::vector<std::string>& names) {
  for (auto& name : names) {
    ++tally.count;
    if (tally.examples.size() < kReportExamples) tally.examples.push_back(std::move(name));
  }
}

std::vector<catalogue::ProbedName> probedNames(const std::vector<ingest::ListenArtist>& artists) {
  std::vector<catalogue::ProbedName> names;
  names.reserve(artists.size());
  for (const auto& artist : artists) names.push_back({artist.name, artist.mbid, artist.spotifyId});
  return names;
}

}  // namespace

// All three are held by reference and must outlive the writer.
ListenWriter::ListenWriter(store::Database& db, const ImportOptions& options, ImportReport& report)
    : db_(db), options_(options), report_(report) {}

ingest::DeletedPlays ListenWriter::deleted() const {
  return options_.restoreDeleted ? ingest::DeletedPlays::kRestore : ingest::DeletedPlays::kKeepOut;
}

// The floor of 1 matters: flush() steps by this size, and a step of 0 would never end.
size_t ListenWriter::perTransaction() const {
  return options_.dryRun ? ingest::kListensPerTransaction
                         : std::max<size_t>(1, options_.listensPerTransaction);
}

// With 100 listens a transaction, the 400th queued record sets off the flush.
Status ListenWriter::add(ingest::ListenRecord&& record) {
  queue_.push_back(std::move(record));
  if (queue_.size() >= perTransaction() * kQueuedTransactions) return flush();
  return {};
}

// Slices are half-open: 250 records at 100 each give 0-100, 100-200 and 200-250. A stop is looked
// for only between slices, so none is cut short. On a stop or an error the rest of the queue is
// dropped, while slices already finished stay stored and reported.
Status ListenWriter::flush() {
  const size_t size = perTransaction();
  for (size_t first = 0; first < queue_.size(); first += size) {
    if (options_.stopRequested && options_.stopRequested()) {
      queue_.clear();
      return Error{"The import was stopped", ErrorKind::kImportStopped};
    }
    const size_t last = std::min(queue_.size(), first + size);
    Status written = options_.dryRun ? writeChunk(first, last) : storeChunk(first, last);
    if (!written) {
      queue_.clear();
      return written;
    }
  }
  queue_.clear();
  return {};
}

// Looks for a match among plays the dry run only imagined, which the database can't show. The time
// window merely narrows the search; equal name keys and samePlay() decide.
Result<bool> ListenWriter::imaginedNear(const ingest::ListenRecord& record, const Chunk& chunk,
                                        store::Transaction& tx) {
  auto key = probe_.nameKey(record.track, tx);
  if (!key) return key.error();
  const ingest::PlaySpan sent = ingest::spanOf(record);
  auto same = [&](const Imagined& play) {
    return play.key == *key &&
           ingest::samePlay({play.at, play.from, play.to, play.source}, sent, record.stamp);
  };
  for (auto it = imagined_.lower_bound(ingest::earliestCandidate(sent));
       it != imagined_.end() && it->first <= ingest::latestCandidate(sent); ++it) {
    if (same(it->second)) return true;
  }
  // Plays of the current slice are not in imagined_ yet, so two copies within one slice are caught
  // here.
  return std::any_of(chunk.imagined.begin(), chunk.imagined.end(), same);
}

Status ListenWriter::listen(store::Transaction& tx, ingest::ListenRecord& record, Chunk& chunk) {
  // The door's check comes first on the transaction (it locks the account's row, and the
  // reads after it see what other transactions committed before).
  auto known = ingest::knownPlay(tx, record, deleted());
  if (!known) return known.error();
  // kStored means that the database has no match, so the imagined plays get their say.
  if (*known == ingest::ListenOutcome::kStored) {
    auto near = imaginedNear(record, chunk, tx);
    if (!near) return near.error();
    if (*near) known = ingest::ListenOutcome::kSamePlay;
  }
  if (*known == ingest::ListenOutcome::kDeletedBefore) {
    ++chunk.deleted;
    return {};
  }
  if (*known == ingest::ListenOutcome::kSamePlay) {
    ++chunk.present;
    return {};
  }
  // Only a new listen gets this far, so names of duplicates and deleted plays never count as new.
  const auto artists = probedNames(record.artists);
  std::vector<catalogue::ProbedName> albumArtists;
  catalogue::ProbedListen probed{artists,
                                 std::nullopt,
                                 {record.album, record.albumMbid, record.albumSpotifyId},
                                 {record.track, record.trackMbid, record.trackSpotifyId}};
  if (record.albumArtists) {
    albumArtists = probedNames(*record.albumArtists);
    probed.albumArtists = albumArtists;
  }
  auto outcome = probe_.probe(probed, tx);
  if (!outcome) return outcome.error();
  for (auto& name : outcome->newArtists) chunk.artists.push_back(std::move(name));
  if (outcome->newAlbum) chunk.albums.push_back(std::move(*outcome->newAlbum));
  if (outcome->newTrack) chunk.tracks.push_back(std::move(*outcome->newTrack));
  ++chunk.fresh;
  const ingest::PlaySpan span = ingest::spanOf(record);
  // Remembered in the chunk, not in imagined_, so that a repeated transaction can discard it.
  chunk.imagined.push_back(Imagined{span.at, span.from, span.to, std::string(record.source),
                                    std::move(outcome->trackNameKey)});
  return {};
}

// A failed batch returns before the report is touched. Only this path raises `stored`; a dry run
// leaves it alone.
Status ListenWriter::storeChunk(size_t first, size_t last) {
  auto stored =
      storeBatchOnItsOwn(db_, std::span(queue_).subspan(first, last - first), keys_, deleted());
  if (!stored) return stored.error();
  StoredBatch& batch = *stored;
  report_.fresh += batch.fresh;
  report_.present += batch.present;
  report_.deletedBefore += batch.deleted;
  report_.stored += batch.fresh;

  tally(report_.newArtists, batch.artists);
  tally(report_.newAlbums, batch.albums);
  tally(report_.newTracks, batch.tracks);
  return {};
}

Status ListenWriter::writeChunk(size_t first, size_t last) {
  Chunk chunk;
  auto outcome = store::withTransactionRetry(db_, [&](store::Transaction& tx) -> Status {
    // A repeat starts again from what the committed transactions left.
    probe_.rollback();
    // The body may run several times, and counts left from an earlier try would be added twice.
    chunk = Chunk{};
    for (size_t i = first; i < last; ++i) {
      if (Status done = listen(tx, queue_[i], chunk); !done) return done;
    }
    return {};
  });
  if (!outcome.ok()) {
    probe_.rollback();
    return outcome.status;
  }
  // From here on a rollback returns to this slice's end, not to the state before it.
  probe_.checkpoint();
  report_.fresh += chunk.fresh;
  report_.present += chunk.present;
  report_.deletedBefore += chunk.deleted;

  tally(report_.newArtists, chunk.artists);
  tally(report_.newAlbums, chunk.albums);
  tally(report_.newTracks, chunk.tracks);
  for (auto& play : chunk.imagined) {
    const auto at = play.at;
    imagined_.emplace(at, std::move(play));
  }
  return {};
}

}  // namespace tunelark::imports
