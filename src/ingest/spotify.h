// The Spotify link and poll: the client-id endpoint (which also hands out the signed link
// state and the authorisation address), unlink, the OAuth redirect target that finishes a
// link, and the poll that stores every play since the previous poll as a "spotify" scrobble.
//
// The link state names the user it was made for and is signed with HMAC-SHA-256, so a
// callback can only ever link the account that asked for the link, and only for ten minutes.
//
// The free functions are stateless and safe from any thread. A SpotifyPoller remembers which
// users Spotify asked us to leave alone for a while (429); it is safe for concurrent use. A
// poll runs the users' polls side by side, a few at a time and each with its own deadline;
// the background worker never runs two polls at once, so one user is never polled twice at
// the same time.
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "accounts/login_tokens.h"
#include "accounts/users.h"
#include "base/clock.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/message.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/oauth2.h"
#include "platform/spotify_api.h"
#include "store/database.h"
#include "store/lease_fence.h"
#include "worker/fan_out.h"

namespace tunelark::ingest {

inline constexpr auto kLinkStateLifetime = std::chrono::minutes(10);

struct SpotifyServices {
  store::Database& db;
  const platform::SecretBox& secrets;
  platform::HttpClient& http;
  std::string accountsUrl;     // https://accounts.spotify.com outside tests
  std::string apiUrl;          // https://api.spotify.com outside tests
  std::string tunelarkDomain;  // the service's public address
  std::string stateKey;        // from linkStateKey
  WallClock now = systemWallClock();
  // How many users a poll works on at once, and how long one user's poll may take.
  worker::FanOutLimits polls{};
};

// The first value of each name in the callback's raw query, percent-decoded; empty when the
// query does not parse.
std::map<std::string, std::string> queryValues(std::string_view rawQuery);

// The HMAC key of link states, derived from the server's secret so that it serves no other
// purpose.
std::string linkStateKey(std::string_view serverSecret);

// "<user uuid>.<expiry, Unix seconds>.<base64url HMAC-SHA-256 of the first two parts>".
std::string makeLinkState(std::string_view key, std::string_view userUuid,
                          std::chrono::system_clock::time_point now);
// The user UUID of a state made with `key` that has not expired at `now`; an error otherwise.
Result<std::string> verifyLinkState(std::string_view key, std::string_view state,
                                    std::chrono::system_clock::time_point now);

// TUNELARK_DOMAIN + "/api/v1/link/spotify"; the development front-end's address
// (http://localhost:3000) is replaced by the API server's own (http://localhost:42069).
std::string spotifyRedirectUrl(std::string_view domain);

// The OAuth client configuration with the client id and secret read afresh from the settings
// table (a missing setting gives an empty value).
platform::OAuthConfig getSpotifyAuthHandler(SpotifyServices& services);

// GET /user/spotify: {"token": client id, "state": link state, "url": authorisation address}.
http::Response getSpotifyClientID(SpotifyServices& services, const http::Request& request,
                                  const accounts::CustomClaims& claims, const std::string& reqUuid);
// DELETE /user/spotify.
http::Response deleteSpotify(SpotifyServices& services, const http::Request& request,
                             const accounts::CustomClaims& claims, const std::string& reqUuid);
// Any method /link/spotify: finishes a link and redirects to TUNELARK_DOMAIN + "/user".
http::Response postSpotifyReponse(SpotifyServices& services, const http::Request& request);

// Finishes one link from the callback's query: state, code exchange, profile, stored
// credential. The error says why the link failed (for the log).
Status connectSpotifyResponse(SpotifyServices& services, const http::Request& request);

// Whether a play that failed is worth trying again at the next poll.
enum class PlayFailure { kMayPass, kPermanent };

struct [[nodiscard]] PlayResult {
  Status status;
  // Meaningful only when status is not ok.
  PlayFailure failure = PlayFailure::kMayPass;
  // What the door made of the play, when status is ok.
  metrics::ListenOutcome outcome = metrics::ListenOutcome::kStored;

  bool ok() const { return status.ok(); }
};

// One play: fetches the artists and the full track, then stores catalogue rows and the
// scrobble in one transaction, under `fence`. The error is the user-facing reason ("Failed to map
// track"); kPermanent when the same play would fail the same way every time: it has no track id,
// Spotify refused its track (see classifySpotifyFailure), or the catalogue refused its data.
PlayResult ParseSpotifyInput(SpotifyServices& services, std::string_view userUUID,
                             const platform::RecentlyPlayedItem& data,
                             platform::SpotifyClient& client,
                             const store::LeaseFence& fence = store::LeaseFence::none());

class SpotifyPoller {
 public:
  explicit SpotifyPoller(SpotifyServices& services) : services_(services) {}

  // One poll of every linked user, unless the client secret is not set: several users at
  // once, each user's poll stopped at its deadline. Ends early when `stop` is requested.
  // Every write is made under `fence` (the background job's lease).
  void updateSpotifyData(std::stop_token stop = {},
                         const store::LeaseFence& fence = store::LeaseFence::none());
  // One user's poll: every play after the stored bound, page by page; the token saved back
  // unless the link was removed or replaced meanwhile. A play that can never be stored is
  // skipped with a log line; any other failure, and a stop, leave the bound where it was.
  // Once `fence` finds the lease lost, nothing more is stored and the bound stays; only a
  // token refreshed during the poll is still saved (see the .cpp).
  void updateSpotifyPlaydata(const accounts::User& user, const std::stop_token& stop = {},
                             const store::LeaseFence& fence = store::LeaseFence::none());

 private:
  SpotifyServices& services_;
  Mutex mutex_;
  // Users Spotify throttled, with the time before which they are not asked again.
  std::map<std::string, std::chrono::system_clock::time_point> backoff_ GUARDED_BY(mutex_);
};

}  // namespace tunelark::ingest
