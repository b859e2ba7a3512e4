// A client of the Spotify Web API for the few operations the service uses: the current
// user's profile, recently played tracks, one track, one artist, and search. Each call takes
// an access token from the TokenSource (refreshing it when it has expired), sends one GET and
// decodes the fields the service reads. Every status other than 200 or 204 is an error; a 429
// is never retried here, its Retry-After is handed to the caller instead.
//
// A SpotifyClient works for one user and is not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"
#include "platform/oauth2.h"

namespace tunelark::platform {

// A refused call carries the HTTP status as its code, and kind kSpotifyTooManyRequests for a
// 429. Transport failures keep the HTTP client's kind and code 0, and so does a token that
// cannot be had or an answer that does not decode.
inline constexpr ErrorKind kSpotifyTooManyRequests = ErrorKind::kSpotifyTooManyRequests;

// Whether a failed call can succeed when it is made again later.
enum class SpotifyFailure { kMayPass, kPermanent };

// kPermanent when Spotify refused this very request (a 4xx status) in a way no repeat
// changes: not 401 or 403, which concern the whole account's access and pass with a refresh
// or a relink, and not 408 or 429, which ask for a later repeat. Every other failure (no
// answer, a time-out, a 5xx, an answer that does not decode, no token) may pass.
SpotifyFailure classifySpotifyFailure(const Error& error);

struct SpotifyArtistRef {
  std::string id;
  std::string name;
};

struct SpotifyAlbum {
  std::string id;
  std::string name;
  std::vector<std::string> imageUrls;  // in Spotify's order, largest first
  std::vector<SpotifyArtistRef> artists;
};

struct SpotifyTrack {
  std::string id;
  std::string name;
  std::int64_t durationMs = 0;
  std::vector<SpotifyArtistRef> artists;
  SpotifyAlbum album;
};

struct SpotifyArtist {
  std::string id;
  std::string name;
  std::vector<std::string> imageUrls;
};

struct SpotifyProfile {
  std::string id;
  std::string displayName;
};

struct RecentlyPlayedItem {
  std::chrono::system_clock::time_point playedAt;
  SpotifyTrack track;
};

struct RecentlyPlayedPage {
  std::vector<RecentlyPlayedItem> items;
  // Unix milliseconds as Spotify sends them (texts); empty when the page has none.
  std::string cursorAfter;
  std::string cursorBefore;
};

struct SpotifySearchResult {
  std::vector<SpotifyArtist> artists;
  std::vector<SpotifyAlbum> albums;
};

class SpotifyClient {
 public:
  // `apiUrl`: the Web API's base address, "https://api.spotify.com" outside tests.
  SpotifyClient(HttpClient& http, TokenSource& tokens, std::string apiUrl,
                std::stop_token stop = {});

  Result<SpotifyProfile> currentUser();
  // Plays strictly after `afterMs` (Unix milliseconds); `limit` 1 to 50.
  Result<RecentlyPlayedPage> recentlyPlayed(std::int64_t afterMs, int limit);
  Result<SpotifyTrack> track(std::string_view id);
  Result<SpotifyArtist> artist(std::string_view id);
  // `types`: "artist", "album" or both joined by a comma.
  Result<SpotifySearchResult> search(std::string_view query, std::string_view types, int limit);

  // After a call refused with 429: how long Spotify asked us to wait (zero otherwise).
  std::chrono::seconds retryAfter() const { return retryAfter_; }

 private:
  Result<std::string> get(const std::string& pathAndQuery);

  HttpClient& http_;
  TokenSource& tokens_;
  std::string apiUrl_;
  std::stop_token stop_;
  std::chrono::seconds retryAfter_{0};
};

// RFC 3339 text (any fraction, "Z" or an offset) as a UTC time point; nothing when malformed.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace tunelark::platform
