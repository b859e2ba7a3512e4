// The door every listen enters the store by: every source (the webhooks, the pollers, the
// client protocols, the imports) turns what it received into a ListenRecord, and storeListen
// holds it to the accepted window of times, recognises a play already stored or deleted,
// matches or creates its artists, album and track in the shared catalogue and writes the
// scrobble row, all on the caller's transaction, and counts the outcome in
// tunelark_listens_total.
//
// Same-play rule (ingest/same_play.h). A stored scrobble of the same user whose track has the
// record's track name (equal under the catalogue's collation, so letter case does not count)
// and whose span is the record's play by samePlay is the same play, and nothing is written. A
// deleted listen that is the same play by that rule keeps the record out as well. The check is
// one read of a bounded range of the (user, created_at) keys of both tables. It holds a lock
// on the account's row until the transaction ends, so two transactions that store plays of
// one account take turns, and the second sees the first's row. REQUIRES for that: the check is
// the transaction's first read (storeListen and storeListens make it so).
//
// Stateless functions, safe from any thread; they never commit or roll back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/metrics.h"
#include "base/result.h"
#include "ingest/same_play.h"
#include "store/database.h"

namespace tunelark::ingest {

struct ListenArtist {
  std::string name;
  std::string mbid;
  std::string spotifyId;
  std::string img;
};

struct ListenRecord {
  std::string userUuid;
  std::chrono::system_clock::time_point listenedAt;
  std::vector<ListenArtist> artists;
  // The album's own artists; when unset, the track's.
  std::optional<std::vector<ListenArtist>> albumArtists;
  std::string album;
  std::string albumMbid;
  std::string albumSpotifyId;
  std::string albumImg;
  std::string track;
  std::string trackMbid;
  std::string trackSpotifyId;
  // Seconds; one beyond a day (kLongestTrack) is stored as 0, unknown.
  std::int64_t durationSeconds = 0;
  std::string_view source;
  // The program that sent it ("mpdscribble 0.24"), for the log; empty when unknown.
  std::string client;
  // The client's 16-byte address; nothing or empty stores NULL.
  std::optional<std::string> ip;
  // What listenedAt is the time of; the source's or client's property.
  Stamp stamp = Stamp::kStart;
  // When the listen reached us, by the source's clock: the window of accepted times ends an
  // hour past it.
  WallTime receivedAt;
};

// The step at which a record could not be stored, for each source's own error texts.
enum class ListenStep { kArtist, kAlbumArtist, kAlbum, kTrack, kScrobble, kSamePlay };

struct ListenFailure {
  ListenStep step;
  std::string name;  // the artist's name for kArtist and kAlbumArtist
  Error cause;       // the database's error, its number kept for the transaction's repeats
};

// What became of a record that reached the door, as the metrics count it.
using ListenOutcome = metrics::ListenOutcome;

struct StoredListen {
  ListenOutcome outcome = ListenOutcome::kStored;
  std::string trackUuid;  // set when stored
  std::string reason;     // why it was refused, in words a source can show its client
};

// The reasons a record is refused with.
inline constexpr std::string_view kTooOld = "The listen is dated before 2002-10-01";
inline constexpr std::string_view kTooNew = "The listen is dated more than an hour ahead";

// The window of accepted times: empty when the record's time lies in it, the reason otherwise.
// An end-stamped time may lie a track's length further ahead.
std::string_view listenTimeRefusal(const ListenRecord& record);

// The span the record's play covers.
PlaySpan spanOf(const ListenRecord& record);

// Stores the record as described above. A refused record touches nothing. The outcome is
// counted by storeListens itself once its transaction committed; the caller of storeListen
// counts it with metrics::countListen once its own transaction is over. The cause of a failure is
// logged as one line. On failure the transaction holds what was written before the failing step:
// the caller rolls back.
[[nodiscard]] std::variant<StoredListen, ListenFailure> storeListen(store::Transaction& tx,
                                                                    const ListenRecord& record);

// How many records share one transaction in storeListens. One transaction per record
// costs a commit each; one for a whole import of a thousand holds the locks of every
// catalogue row it touched until the end, so that concurrent imports sharing artists and
// albums deadlock, and each repeat redoes the thousand.
inline constexpr size_t kListensPerTransaction = 25;

// The records in order, kListensPerTransaction to a transaction, each repeated on
// conflicts (store/transaction_retry.h). Stops at the first transaction that fails: the
// records before it stay stored, and since the same-play rule recognises them, sending the
// whole lot again stores only the rest. `stored` and `repeats` (the same play, or deleted
// before) count the records of the transactions that committed, and `outcomes` holds the
// outcome of each of them, in order. The failure's text is the database's, for the log.
struct BatchOutcome {
  Status status;
  size_t stored = 0;
  size_t repeats = 0;
  size_t refused = 0;
  std::vector<StoredListen> outcomes;
};
BatchOutcome storeListens(store::Database& db, const std::vector<ListenRecord>& records);

// What the same-play rule makes of deleted listens: they keep the same play out, or (for an
// import that brings them back) they are passed over.
enum class DeletedPlays { kKeepOut, kRestore };

// Whether the record is the same play as a stored listen (kSamePlay) or a deleted one
// (kDeletedBefore, never with kRestore), or neither (kStored). Takes the account's lock first.
// A failed read returns the database's error.
Result<ListenOutcome> knownPlay(store::Transaction& tx, const ListenRecord& record,
                                DeletedPlays deleted);

}  // namespace tunelark::ingest
