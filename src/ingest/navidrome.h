// The Navidrome link (any Subsonic server): the link and unlink handlers, the two Subsonic
// calls (ping, now playing), and the poll that turns every linked server's now-playing list
// into "navidrome" scrobbles, each repeat suppressed through a cache key for twice the
// track's duration.
//
// Stateless functions over the shared services; safe from any thread. A poll works on several
// users at once, each with its own deadline; polls are kept from overlapping by the background
// worker, so one user is never polled twice at the same time. The background poll stores
// under its lease's fence: once the lease has passed to another instance, nothing more is
// stored and the poll ends.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/credentials.h"
#include "accounts/login_tokens.h"
#include "accounts/users.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "store/cache.h"
#include "store/database.h"
#include "store/lease_fence.h"
#include "worker/fan_out.h"

namespace tunelark::ingest {

struct NavidromeServices {
  store::Database& db;
  store::Cache& cache;
  const platform::SecretBox& secrets;
  platform::HttpClient& http;
  // How many users a poll works on at once, and how long one user's poll may take.
  worker::FanOutLimits polls{};
  WallClock now = systemWallClock();
};

struct NavidromeNowPlaying {
  std::string ID;
  std::string Parent;
  bool IsDir = false;
  std::string Title;
  std::string Album;
  std::string Artist;
  std::int64_t Track = 0;
  std::int64_t Year = 0;
  std::string Genre;
  std::string CoverArt;
  std::int64_t Size = 0;
  std::string ContentType;
  std::string Suffix;
  std::int64_t Duration = 0;  // seconds
  std::int64_t BitRate = 0;
  std::string Path;
  std::int64_t DiscNumber = 0;
  std::string Created;  // RFC 3339, as the server sent it
  std::string AlbumID;
  std::string ArtistID;
  std::string Type;
  bool IsVideo = false;
  std::string Username;
  std::int64_t PlayerID = 0;
  std::string PlayerName;
};

struct NavidromeResponse {
  std::string Status;
  std::string Version;
  std::string Type;
  std::string ServerVersion;
  std::vector<NavidromeNowPlaying> NowPlaying;
};

// Decodes a Subsonic answer ("subsonic-response"). A member of the wrong JSON type fails the
// whole answer; unknown members are ignored.
Result<NavidromeResponse> decodeNavidromeResponse(std::string_view body);

// The URL of a Subsonic call: the base address unchanged, `path`, then u (percent-encoded),
// t, s and the fixed client, version and format parameters.
std::string subsonicUrl(std::string_view baseUrl, std::string_view path, std::string_view username,
                        std::string_view token, std::string_view salt);

// No error only when the ping answer decodes and its status is exactly "ok". Both Subsonic
// calls follow a few redirects to the same host (platform::sendFollowingRedirects). When the
// ping was answered after permanent redirects only, `movedTo` (if given) receives the base
// address that answered; otherwise it is left as it is.
Status validateNavidromeConnection(platform::HttpClient& http, std::string_view url,
                                   std::string_view username, std::string_view hash,
                                   std::string_view salt, std::string* movedTo = nullptr);

// The now-playing list of the credential's server; the transport or decoding error if any.
Result<NavidromeResponse> getNavidromeNowPlaying(platform::HttpClient& http,
                                                 const accounts::OauthToken& token,
                                                 std::stop_token stop = {});

// POST /user/navidrome: checks {"url","username","password"} with a ping and stores the
// salted token. When the server moved for good, the new address is stored and the answer
// names it: {"message":"Successfully saved!","url":<address stored>}. DELETE /user/navidrome:
// removes the link.
http::Response postNavidrome(NavidromeServices& services, const http::Request& request,
                             const accounts::CustomClaims& claims, const std::string& reqUuid);
http::Response deleteNavidrome(NavidromeServices& services, const http::Request& request,
                               const accounts::CustomClaims& claims, const std::string& reqUuid);

// One entry: stored in its own transaction under `fence`, then its de-duplication key
// written. No error when the entry was stored or skipped as a repeat.
Status ParseNavidromeInput(NavidromeServices& services, std::string_view userUUID,
                           const NavidromeNowPlaying& data, const std::optional<std::string>& ip,
                           const store::LeaseFence& fence = store::LeaseFence::none());

// One user's poll. Every entry is tried until one finds the lease lost; the result is the
// last entry's.
Status updateNavidromePlaydata(NavidromeServices& services, const accounts::User& user,
                               std::stop_token stop = {},
                               const store::LeaseFence& fence = store::LeaseFence::none());

// One poll of every linked user, several at once, each stopped at its deadline; failures are
// written to standard output (a lost lease, which the job logs, is not). Ends early when
// `stop` is requested.
void updateNavidromeData(NavidromeServices& services, std::stop_token stop = {},
                         const store::LeaseFence& fence = store::LeaseFence::none());

}  // namespace tunelark::ingest
