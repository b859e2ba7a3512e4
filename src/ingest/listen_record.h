// The one way a listen enters the store: every source turns what it received into a
// ListenRecord, and storeListen matches or creates its artists, album and track in the
// shared catalogue and writes the scrobble row, all on the caller's transaction.
//
// Same-play rule. A record whose time is the play's own time (reported by the client, not
// the moment it arrived) may ask that a play already stored be recognised whatever source
// stored it: a stored scrobble of the same user whose time lies within kSamePlayWindow of the
// record's and whose track has the record's track name (equal under the catalogue's
// collation, so letter case does not count) is the same play, and nothing is written. The
// window covers a client's resend of the same second, a relay that read the listen back,
// and two sources that stamp one play a few seconds apart; no track is played twice within
// it. The check holds a lock on the account's row until the transaction ends, so two
// transactions that store the same play at once take turns, and the second sees the first's
// row. REQUIRES for that: the check is the transaction's first read (storeListen and
// storeListens make it so).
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

#include "base/result.h"
#include "store/database.h"

namespace tunelark::ingest {

inline constexpr std::chrono::seconds kSamePlayWindow{10};

struct ListenArtist {
  std::string name;
  std::string mbid;
  std::string spotifyId;
  std::string img;
};

enum class SamePlay { kStoreAgain, kRecognise };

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
  SamePlay samePlay = SamePlay::kStoreAgain;
};

// The step at which a record could not be stored, for each source's own error texts.
enum class ListenStep { kArtist, kAlbumArtist, kAlbum, kTrack, kScrobble, kSamePlay };

struct ListenFailure {
  ListenStep step;
  std::string name;  // the artist's name for kArtist and kAlbumArtist
  Error cause;       // the database's error, its number kept for the transaction's repeats
};

struct StoredListen {
  std::string trackUuid;  // empty when the play was recognised as stored
  bool repeat = false;
};

// Stores the record as described above. The cause of a failure is logged as one line.
// On failure the transaction holds what was written before the failing step: the caller
// rolls back.
[[nodiscard]] std::variant<StoredListen, ListenFailure> storeListen(store::Transaction& tx,
                                                                    const ListenRecord& record);

// How many records share one transaction in storeListens. One transaction per record
// costs a commit each; one for a whole import of a thousand holds the locks of every
// catalogue row it touched until the end, so that concurrent imports sharing artists and
// albums deadlock, and each repeat redoes the thousand.
inline constexpr size_t kListensPerTransaction = 25;

// The records in order, kListensPerTransaction to a transaction, each repeated on
// conflicts (store/transaction_retry.h). Stops at the first transaction that fails: the
// records before it stay stored, and since every caller's records are recognised by the
// same-play rule, sending the whole lot again stores only the rest. `stored` and `repeats`
// count the records of the transactions that committed. The failure's text is the
// database's, for the log.
struct BatchOutcome {
  Status status;
  size_t stored = 0;
  size_t repeats = 0;
};
BatchOutcome storeListens(store::Database& db, const std::vector<ListenRecord>& records);

// True when a scrobble of the user within the window of `at` has a track of that name. A
// failed read returns the database's error.
Result<bool> samePlayStored(store::Transaction& tx, std::string_view userUuid,
                            std::chrono::system_clock::time_point at, std::string_view track);

}  // namespace tunelark::ingest
