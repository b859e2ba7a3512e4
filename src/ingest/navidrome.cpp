#include "ingest/navidrome.h"

#include <algorithm>
#include <chrono>

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "accounts/ingest_tokens.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/json.h"
#include "http/request_body.h"
#include "http/responses.h"
#include "ingest/dedup_key.h"
#include "ingest/listen_record.h"
#include "ingest/now_playing.h"
#include "ingest/scrobbles.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr std::string_view kClientName = "TuneLark";
constexpr std::string_view kApiVersion = "1.16.1";
// Enough for an http-to-https upgrade followed by a move under a path, and a spare.
constexpr int kMaxRedirects = 5;
constexpr std::string_view kPingPath = "/rest/ping.view";

Result<NavidromeNowPlaying> decodeEntry(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return Error{"now-playing entry is not an object"};
  NavidromeNowPlaying entry;
  http::RecordReader reader(*object);
  reader.text("id", entry.ID)
      .text("parent", entry.Parent)
      .boolean("isDir", entry.IsDir)
      .text("title", entry.Title)
      .text("album", entry.Album)
      .text("artist", entry.Artist)
      .integer("track", entry.Track)
      .integer("year", entry.Year)
      .text("genre", entry.Genre)
      .text("coverArt", entry.CoverArt)
      .integer("size", entry.Size)
      .text("contentType", entry.ContentType)
      .text("suffix", entry.Suffix)
      .integer("duration", entry.Duration)
      .integer("bitRate", entry.BitRate)
      .text("path", entry.Path)
      .integer("discNumber", entry.DiscNumber)
      .text("created", entry.Created)
      .text("albumId", entry.AlbumID)
      .text("artistId", entry.ArtistID)
      .text("type", entry.Type)
      .boolean("isVideo", entry.IsVideo)
      .text("username", entry.Username)
      .integer("playerId", entry.PlayerID)
      .text("playerName", entry.PlayerName);
  if (!reader.ok()) return Error{reader.failure()};
  return entry;
}

struct Fetched {
  NavidromeResponse answer;
  platform::FollowedResponse exchange;
};

Result<Fetched> fetch(platform::HttpClient& http, std::string url, std::stop_token stop) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.stop = std::move(stop);
  // Servers behind a proxy often move plain http to https, or the API under a path.
  auto response = platform::sendFollowingRedirects(http, std::move(request), kMaxRedirects);
  if (!response) return response.error();
  // Subsonic servers answer failures with 200 and a status in the body, so only the body
  // counts.
  auto decoded = decodeNavidromeResponse(response->response.body);
  if (!decoded) return decoded.error();
  return Fetched{std::move(*decoded), std::move(*response)};
}

// The base address that answered the ping at `answered`: the address without the call's
// path and query. Nothing when the path does not end in the call's own.
std::optional<std::string> baseAddressOf(std::string_view answered) {
  auto end = answered.find_first_of("?#");
  std::string_view address = answered.substr(0, end);
  if (!address.ends_with(kPingPath)) return std::nullopt;
  return std::string(address.substr(0, address.size() - kPingPath.size()));
}

}  // namespace

Result<NavidromeResponse> decodeNavidromeResponse(std::string_view body) {
  auto decoded = http::decodeJson(body);
  if (!decoded) return decoded.error();
  NavidromeResponse response;
  http::RecordReader outer(*decoded);
  const auto* inner = outer.find("subsonic-response");
  if (inner == nullptr || inner->is_null()) return response;
  if (!inner->is_object()) return Error{"subsonic-response is not an object"};
  http::RecordReader reader(inner->as_object());
  reader.text("status", response.Status)
      .text("version", response.Version)
      .text("type", response.Type)
      .text("serverVersion", response.ServerVersion);
  if (!reader.ok()) return Error{reader.failure()};
  const auto* nowPlaying = reader.find("nowPlaying");
  if (nowPlaying == nullptr || nowPlaying->is_null()) return response;
  if (!nowPlaying->is_object()) return Error{"nowPlaying is not an object"};
  const auto* entries = http::RecordReader(nowPlaying->as_object()).find("entry");
  if (entries == nullptr || entries->is_null()) return response;
  if (!entries->is_array()) return Error{"nowPlaying entry is not a list"};
  for (const auto& value : entries->as_array()) {
    auto entry = decodeEntry(value);
    if (!entry) return entry.error();
    response.NowPlaying.push_back(std::move(*entry));
  }
  return response;
}

std::string subsonicUrl(std::string_view baseUrl, std::string_view path, std::string_view username,
                        std::string_view token, std::string_view salt) {
  // A user name may hold "&", "#" or "=", which would otherwise change the request. The token
  // is hex and the salt letters, so they go as they are.
  return fmt::format("{}{}?u={}&t={}&s={}&c={}&v={}&f=json", baseUrl, path,
                     platform::percentEncode(username), token, salt, kClientName, kApiVersion);
}

Status validateNavidromeConnection(platform::HttpClient& http, std::string_view url,
                                   std::string_view username, std::string_view hash,
                                   std::string_view salt, std::string* movedTo) {
  auto response = fetch(http, subsonicUrl(url, kPingPath, username, hash, salt), {});
  if (!response) return response.error();
  if (response->answer.Status != "ok") return Error{"Subsonic status " + response->answer.Status};
  // Only a permanent move says the old address is done with; a temporary one is followed
  // again on every call.
  if (movedTo != nullptr && response->exchange.permanent) {
    if (auto base = baseAddressOf(response->exchange.url)) *movedTo = std::move(*base);
  }
  return {};
}

Result<NavidromeResponse> getNavidromeNowPlaying(platform::HttpClient& http,
                                                 const accounts::OauthToken& token,
                                                 std::stop_token stop) {
  auto fetched = fetch(http,
                       subsonicUrl(token.URL, "/rest/getNowPlaying", token.Username,
                                   token.AccessToken, token.RefreshToken),
                       std::move(stop));
  if (!fetched) return fetched.error();
  return std::move(fetched->answer);
}

http::Response postNavidrome(NavidromeServices& services, const http::Request& request,
                             const accounts::CustomClaims& claims, const std::string&) {
  http::RequestRequest body;
  if (!http::decodeRequestRequest(request.body, body).ok()) {
    return http::throwOkError("Invalid JSON");
  }
  std::string salt = accounts::generateToken(32);
  std::string token = getMd5(body.Password + salt);
  std::string address = body.URL;
  if (auto valid = validateNavidromeConnection(services.http, body.URL, body.Username, token, salt,
                                               &address);
      !valid.ok()) {
    return http::throwOkError("Failed to validate credentials");
  }
  auto when = services.now() - std::chrono::minutes(30);
  if (!accounts::insertOauthToken(services.db, services.secrets, claims.sub,
                                  accounts::kServiceNavidrome, token, salt, when, body.Username,
                                  when, address)
           .ok()) {
    return http::throwOkError("Failed to save Navidome token");
  }
  if (address == body.URL) return http::throwOkMessage("Successfully saved!");
  // The server moved for good: the new address is the one stored, and the user is told.
  return http::jsonAnswer(
      boost::json::object{{"message", "Successfully saved!"}, {"url", address}});
}

http::Response deleteNavidrome(NavidromeServices& services, const http::Request&,
                               const accounts::CustomClaims& claims, const std::string&) {
  if (auto removed =
          accounts::removeOauthToken(services.db, claims.sub, accounts::kServiceNavidrome);
      !removed.ok()) {
    printLine(removed.error().message);
    return http::throwOkError("Failed to unlink navidrome account");
  }
  return http::throwOkMessage("Navidrome account successfully unlinked");
}

Status ParseNavidromeInput(NavidromeServices& services, std::string_view userUUID,
                           const NavidromeNowPlaying& data, const std::optional<std::string>& ip,
                           const store::LeaseFence& fence) {
  std::string key = getMd5(fmt::format("{}:{}:{}", data.ID, data.Parent, userUUID));
  if (services.cache.getRedisKeyExists(key)) {
    metrics::countListen(kSourceNavidrome, metrics::ListenOutcome::kSamePlay);
    return {};
  }

  auto now = services.now();
  StoredListen listen;
  auto work = [&](store::Transaction& tx) -> Status {
    ListenRecord record;
    record.userUuid = std::string(userUUID);
    record.listenedAt = now;
    record.artists = {ListenArtist{data.Artist, "", "", ""}};
    record.album = data.Album;
    record.track = data.Title;
    record.durationSeconds = data.Duration;
    record.source = kSourceNavidrome;
    record.ip = ip;
    // What is playing now, heard once a minute: the play began about when it was first heard,
    // and the next polls of the same play fall within its span.
    record.stamp = Stamp::kArrival;
    record.receivedAt = now;
    auto stored = storeListen(tx, record);
    if (const auto* failure = std::get_if<ListenFailure>(&stored)) {
      switch (failure->step) {
        case ListenStep::kArtist:
        case ListenStep::kAlbumArtist:
          return failure->cause.withMessage("Failed to map artist: " + data.Artist);
        case ListenStep::kAlbum:
          return failure->cause.withMessage("Failed to map album");
        default:
          return failure->cause.withMessage("Failed to map track");
      }
    }
    listen = std::get<StoredListen>(std::move(stored));
    return {};
  };
  auto outcome = store::withTransactionRetry(services.db, fence, work);
  if (!outcome.ok()) {
    metrics::countListen(kSourceNavidrome, metrics::ListenOutcome::kRefused);
    return outcome.status;
  }
  metrics::countListen(kSourceNavidrome, listen.outcome);
  // Written only once the entry is committed, so a failed commit does not hide the entry from
  // the next poll.
  // The duration comes from the Subsonic server: bounded so that doubling it cannot overflow
  // and the cache still accepts the lifetime. Real lengths are far below the bound.
  constexpr std::int64_t kLongestDuration = std::int64_t{1} << 40;
  std::int64_t duration = std::clamp(data.Duration, -kLongestDuration, kLongestDuration);
  writeDedupKey(services.cache, {key, std::chrono::seconds(2 * duration)});
  return {};
}

Status updateNavidromePlaydata(NavidromeServices& services, const accounts::User& user,
                               std::stop_token stop, const store::LeaseFence& fence) {
  auto token = accounts::getOauthToken(services.db, services.secrets, user.UUID,
                                       accounts::kServiceNavidrome);
  if (!token) {
    printText(
        fmt::format("No Navidrome token for user: {} {}", user.Username, token.error().message));
    return Error{"Failed to fetch Navidrome Tokens"};
  }
  auto playing = getNavidromeNowPlaying(services.http, *token, std::move(stop));
  if (!playing) return Error{"Failed to fetch Navidrome Tokens " + playing.error().message};
  CacheNowPlaying nowPlaying(services.cache);
  reportNavidromeNowPlaying(nowPlaying, user.UUID, token->Username, playing->NowPlaying,
                            services.now());

  const std::optional<std::string> address = polledScrobbleAddress();
  Status last;
  for (const auto& entry : playing->NowPlaying) {
    // Each entry commits on its own, so one that fails costs only itself.
    last = ParseNavidromeInput(services, user.UUID, entry, address, fence);
    if (!last && last.error().kind == store::kLeaseLost) break;
  }
  return last;
}

void updateNavidromeData(NavidromeServices& services, std::stop_token stop,
                         const store::LeaseFence& fence) {
  auto users = accounts::getAllNavidromeUsers(services.db);
  if (!users) {
    printText("Failed to fetch navidrome users");
    return;
  }
  // Side by side, each with its own deadline: a server that never answers costs its own user
  // a poll, not everyone's.
  worker::forEachConcurrently(
      users->size(), services.polls, std::move(stop),
      [&](std::size_t index, std::stop_token userStop) {
        const accounts::User& user = (*users)[index];
        if (auto polled = updateNavidromePlaydata(services, user, std::move(userStop), fence);
            !polled.ok() && polled.error().kind != store::kLeaseLost) {
          metrics::countJobFailure("navidrome");
          printLine(polled.error().message);
        }
      });
}

}  // namespace tunelark::ingest
