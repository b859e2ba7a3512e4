// The artwork import: once an hour, artists and albums without a picture are searched on
// Spotify through one borrowed user's Spotify link, and the first image of the first hit is
// stored as DATA_DIRECTORY/img/<uuid>_full.jpg, where the /img handler serves it. A row whose
// picture arrived is marked "pending" in its `img` column and is not picked again; rows
// whose search finds nothing or whose download fails stay candidates for the next run.
//
// A download is written to a temporary file in the same folder and renamed into place only
// when complete, so the served file is never empty or half-written, and a failed download
// leaves an earlier file as it was.
//
// An ArtworkImporter runs one import at a time: a call made while another is running returns
// at once with kArtworkBusy. Safe to call from any thread.
#pragma once

#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "accounts/users.h"
#include "base/result.h"
#include "ingest/spotify.h"
#include "platform/http_client.h"
#include "store/lease_fence.h"

namespace tunelark::ingest {

// At most this many artists and this many albums are searched per run.
inline constexpr int kArtworkRowsPerRun = 100;
// Error kind of updateImageDataFromSpotify when another import is still running.
inline constexpr ErrorKind kArtworkBusy = ErrorKind::kArtworkBusy;

// DATA_DIRECTORY + "/img/" + uuid + "_full.jpg".
std::string artworkPath(std::string_view dataDirectory, std::string_view uuid);

// Downloads `url` to the artwork file of `uuid` under `dataDirectory`. Errors when the
// temporary file cannot be created (the img folder is missing, say), when the request fails,
// for a status other than 200 ("Bad response status: 404 Not Found"), for an empty body and
// when the file cannot be written or renamed; the artwork file is then as it was before.
Status importImage(platform::HttpClient& http, std::string_view dataDirectory,
                   std::string_view uuid, std::string_view url, std::stop_token stop = {});

class ArtworkImporter {
 public:
  // `spotify`: the pool, the secrets of stored credentials, the outbound client (used for
  // the searches and the downloads alike) and the Spotify addresses.
  ArtworkImporter(SpotifyServices& spotify, std::string dataDirectory);
  ArtworkImporter(const ArtworkImporter&) = delete;
  ArtworkImporter& operator=(const ArtworkImporter&) = delete;

  // One import through `user`'s Spotify link: an artist pass, then an album pass, each
  // ending with one transaction that writes its "pending" marks. Does nothing when the
  // Spotify client secret is not set or the user has no Spotify credential (an empty record
  // has none). A refreshed access token is used for this run only. The marks are written
  // under `fence` (the hourly job's lease): once it fails, no mark is written. Returns an
  // error only when another import is running (kArtworkBusy) or a pass's selection failed
  // (logged); a failing search or download skips its row.
  Status updateImageDataFromSpotify(const accounts::User& user, const std::stop_token& stop = {},
                                    const store::LeaseFence& fence = store::LeaseFence::none());

 private:
  SpotifyServices& spotify_;
  std::string dataDirectory_;
  std::mutex running_;  // held for the whole of one import
};

}  // namespace tunelark::ingest
