#include "ingest/artwork.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "accounts/credentials.h"
#include "base/log.h"
#include "catalogue/artists.h"
#include "platform/crypto.h"
#include "platform/oauth2.h"
#include "platform/spotify_api.h"
#include "store/config_table.h"

namespace tunelark::ingest {
namespace {

// Spotify's own default page size: the search is asked without options of its own.
constexpr int kSearchLimit = 20;

enum class Kind { kArtist, kAlbum };

struct Found {
  std::string uuid;
  std::string url;
};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusText(int status) {
  std::string_view reason = reasonPhrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Error systemError(std::string_view what, const std::string& path) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(errno))};
}

// The temporary file of one download: removed on every way out unless it was renamed into
// place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  Status open() {
    // 0666 before the umask, as for any file the service makes for others to read.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return systemError("open", path_);
    }
    return {};
  }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return systemError("write", path_);
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
  }

  // Flushes, closes and renames the file to `target`, replacing what was there in one step.
  Status commitTo(const std::string& target) {
    // Without the flush a crash after the rename could leave an empty file in place.
    if (::fsync(fd_) != 0) return systemError("sync", path_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return systemError("close", path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) return systemError("rename", path_);
    renamed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

struct Pass {
  Kind kind;
  const char* table;        // fixed by the kind, never from outside
  const char* searchType;   // Spotify's type name
  const char* fetchFailed;  // the log text when a selected row cannot be read
};

constexpr Pass kArtistPass{Kind::kArtist, "artists", "artist", "Failed to fetch artists: {}"};
constexpr Pass kAlbumPass{Kind::kAlbum, "albums", "album", "Failed to fetch albums: {}"};

// The first image of the first hit, or nothing.
std::string firstImage(const Pass& pass, const platform::SpotifySearchResult& hits) {
  const std::vector<std::string>* images = nullptr;
  if (pass.kind == Kind::kArtist && !hits.artists.empty()) images = &hits.artists.front().imageUrls;
  if (pass.kind == Kind::kAlbum && !hits.albums.empty()) images = &hits.albums.front().imageUrls;
  if (images == nullptr || images->empty()) return {};
  return images->front();
}

// Selects the candidates of one kind and searches each by name. Errors (after logging) when
// the selection fails or a row cannot be read: the run then ends.
Result<std::vector<Found>> searchCandidates(const Pass& pass, store::Database& db,
                                            platform::SpotifyClient& client,
                                            const std::stop_token& stop) {
  auto rows =
      db.query(fmt::format("SELECT BIN_TO_UUID(`uuid`, true), `name` FROM `{}` WHERE "
                           "COALESCE(`img`, '') NOT IN ('pending', 'complete') LIMIT {}",
                           pass.table, kArtworkRowsPerRun));
  if (!rows) {
    logLine(rows.error().message);
    return rows.error();
  }
  std::vector<Found> found;
  int failedSearches = 0;
  std::string lastFailure;
  for (const auto& row : rows->rows) {
    if (stop.stop_requested()) break;
    if (row.values.size() < 2 || !row[0] || !row[1]) {
      Error unreadable{"a selected row has no UUID or name"};
      logf(fmt::runtime(pass.fetchFailed), unreadable.message);
      return unreadable;
    }
    auto hits = client.search(*row[1], pass.searchType, kSearchLimit);
    if (!hits) {
      ++failedSearches;
      lastFailure = hits.error().message;
      continue;
    }
    std::string url = firstImage(pass, *hits);
    if (!url.empty()) found.push_back({*row[0], std::move(url)});
  }
  // One line per pass: while Spotify is down every search of the run fails the same way.
  if (failedSearches > 0) {
    logf("Artwork: {} {} searches failed, the last with: {}", failedSearches, pass.searchType,
         lastFailure);
  }
  return found;
}

// Writes the "pending" marks of one pass in one transaction. The downloads are done by then,
// so the transaction holds its row locks only for the updates themselves.
template <class Record>
void markPending(store::Database& db, const std::vector<Record>& records,
                 const store::LeaseFence& fence) {
  if (records.empty()) return;
  auto tx = db.begin(fence);
  if (!tx) {
    logf("Artwork: cannot begin the transaction for the marks: {}", tx.error().message);
    return;
  }
  for (const auto& record : records) {
    // A failed mark is left alone: the file is in place, and the row is picked again.
    if constexpr (std::is_same_v<Record, catalogue::Artist>) {
      (void)record.updateArtist(catalogue::UpdateColumn::kImg, "pending", *tx);
    } else {
      (void)record.updateAlbum(catalogue::UpdateColumn::kImg, "pending", *tx);
    }
  }
  if (auto committed = tx->commit(); !committed && committed.error().kind != store::kLeaseLost) {
    logf("Artwork: failed to commit the marks: {}", committed.error().message);
  }
}

}  // namespace

std::string artworkPath(std::string_view dataDirectory, std::string_view uuid) {
  return fmt::format("{}/img/{}_full.jpg", dataDirectory, uuid);
}

Status importImage(platform::HttpClient& http, std::string_view dataDirectory,
                   std::string_view uuid, std::string_view url, std::stop_token stop) {
  // The UUID becomes part of a path; only the canonical form can name a file in the folder.
  if (!platform::isUuidText(uuid)) return Error{"Invalid UUID"};
  std::string target = artworkPath(dataDirectory, uuid);
  // Hidden and unguessable, so that the /img handler never serves a partial download and two
  // downloads never share a file.
  std::string part = fmt::format("{}/img/.{}_full.jpg.{}.part", dataDirectory, uuid,
                                 platform::sha256Hex(platform::randomBytes(16)).substr(0, 16));
  PartFile file(part);
  // Created before the request, so that a missing folder costs no download.
  if (auto opened = file.open(); !opened) return opened;

  platform::HttpRequest request;
  request.url = std::string(url);
  request.stop = std::move(stop);
  auto response = http.send(request);
  if (!response) return response.error();
  if (response->status != 200) {
    return Error{"Bad response status: " + statusText(response->status)};
  }
  if (response->body.empty()) return Error{"Empty image"};
  if (auto written = file.write(response->body); !written) return written;
  return file.commitTo(target);
}

ArtworkImporter::ArtworkImporter(SpotifyServices& spotify, std::string dataDirectory)
    : spotify_(spotify), dataDirectory_(std::move(dataDirectory)) {}

Status ArtworkImporter::updateImageDataFromSpotify(const accounts::User& user,
                                                   const std::stop_token& stop,
                                                   const store::LeaseFence& fence) {
  std::unique_lock running(running_, std::try_to_lock);
  if (!running.owns_lock()) return Error{"Artwork import already running", kArtworkBusy};

  store::Database& db = spotify_.db;
  auto secret = store::getConfigValue(db, "SPOTIFY_API_SECRET");
  if (!secret || secret->empty()) return {};
  if (user.UUID.empty()) return {};
  auto stored = accounts::getOauthToken(db, spotify_.secrets, user.UUID, accounts::kServiceSpotify);
  if (!stored || (stored->AccessToken.empty() && stored->RefreshToken.empty())) return {};

  platform::OAuth2Token start{stored->AccessToken, "Bearer", stored->RefreshToken, stored->Expiry};
  platform::TokenSource tokens(spotify_.http, getSpotifyAuthHandler(spotify_), start, spotify_.now);
  platform::SpotifyClient client(spotify_.http, tokens, spotify_.apiUrl, stop);

  auto artists = searchCandidates(kArtistPass, db, client, stop);
  if (!artists) return artists.error();
  std::vector<catalogue::Artist> markedArtists;
  for (const auto& entry : *artists) {
    if (stop.stop_requested()) break;
    auto artist = catalogue::getArtistByUUID(db, entry.uuid);
    if (!artist || artist->UUID.empty()) continue;
    if (auto imported = importImage(spotify_.http, dataDirectory_, entry.uuid, entry.url, stop);
        !imported) {
      printLine("Failed to import image: " + imported.error().message);
      continue;
    }
    markedArtists.push_back(std::move(*artist));
  }
  markPending(db, markedArtists, fence);
  if (stop.stop_requested()) return {};

  auto albums = searchCandidates(kAlbumPass, db, client, stop);
  if (!albums) return albums.error();
  std::vector<catalogue::Album> markedAlbums;
  for (const auto& entry : *albums) {
    if (stop.stop_requested()) break;
    // The album is downloaded even when the re-read fails; only its mark then has no row to
    // land on. Failed album downloads are not reported.
    auto album = catalogue::getAlbumByUUID(db, entry.uuid);
    if (!importImage(spotify_.http, dataDirectory_, entry.uuid, entry.url, stop)) continue;
    if (album && !album->UUID.empty()) markedAlbums.push_back(std::move(*album));
  }
  markPending(db, markedAlbums, fence);
  return {};
}

}  // namespace tunelark::ingest
