#include "ingest/spotify.h"

#include <charconv>
#include <map>
#include <vector>

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "accounts/credentials.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/json.h"
#include "http/query_string.h"
#include "http/responses.h"
#include "ingest/listen_record.h"
#include "ingest/scrobbles.h"
#include "platform/crypto.h"
#include "store/config_table.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr int kPageSize = 50;
// Spotify keeps only the latest plays; this bounds a poll against a server that keeps
// answering with pages.
constexpr int kMaxPages = 100;

std::string stateSignature(std::string_view key, std::string_view payload) {
  return platform::base64UrlEncode(platform::hmac(platform::HmacDigest::kSha256, key, payload));
}

std::int64_t unixMillis(WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string firstOrEmpty(const std::vector<std::string>& urls) {
  return urls.empty() ? std::string() : urls.front();
}

}  // namespace

std::map<std::string, std::string> queryValues(std::string_view rawQuery) {
  std::map<std::string, std::string> values;
  const auto query = http::QueryString::parse(rawQuery);
  for (const auto& [key, value] : query.pairs()) values.emplace(key, value);
  return values;
}

namespace {

// MariaDB's refusals of the values themselves (too long, not valid in the column's character
// set, out of range, missing): the same play fails the same way however often it is tried.
// Lost connections, lock waits and the like are left out: they pass.
bool refusedForGood(const Error& error) { return error.kind == ErrorKind::kValueRefused; }

// Whether a "spotify" scrobble of the user at exactly this time is stored. Unlike a lookup
// that reads a failure as "stored", the failure comes back as an error: skipping a play on a
// failed check would lose it, since the bound then moves past it.
Result<bool> playStored(store::Database& db, std::string_view userUuid, WallTime when) {
  store::SqlParam params[] = {std::string(userUuid), store::formatSqlTime(when),
                              std::string(kSourceSpotify)};
  auto counted = store::getDbCount(db,
                                   "SELECT COUNT(*) FROM `scrobbles` WHERE `user` = "
                                   "UUID_TO_BIN(?, true) AND `created_at` = ? AND `source` = ?",
                                   params);
  if (!counted) return counted.error();
  return *counted != 0;
}

}  // namespace

std::string linkStateKey(std::string_view serverSecret) {
  return platform::hmac(platform::HmacDigest::kSha256, serverSecret, "tunelark spotify link state");
}

std::string makeLinkState(std::string_view key, std::string_view userUuid, WallTime now) {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (now + kLinkStateLifetime).time_since_epoch())
                    .count();
  std::string payload = fmt::format("{}.{}", userUuid, expiry);
  return payload + "." + stateSignature(key, payload);
}

Result<std::string> verifyLinkState(std::string_view key, std::string_view state, WallTime now) {
  auto last = state.rfind('.');
  if (last == std::string_view::npos) return Error{"malformed state"};
  std::string_view payload = state.substr(0, last);
  if (!platform::constantTimeEquals(stateSignature(key, payload), state.substr(last + 1))) {
    return Error{"state signature does not match"};
  }
  auto dot = payload.find('.');
  if (dot == std::string_view::npos) return Error{"malformed state"};
  std::string_view user = payload.substr(0, dot);
  std::string_view expiryText = payload.substr(dot + 1);
  std::int64_t expiry = 0;
  auto [end, error] =
      std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (error != std::errc() || end != expiryText.data() + expiryText.size() ||
      !platform::isUuidText(user)) {
    return Error{"malformed state"};
  }
  // Compared in seconds: a far expiry does not fit the clock's nanoseconds.
  if (std::chrono::seconds(expiry) <=
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch())) {
    return Error{"state expired"};
  }
  return std::string(user);
}

std::string spotifyRedirectUrl(std::string_view domain) {
  // In development the front-end runs on port 3000 and the API server, which receives the
  // callback, on 42069.
  if (domain == "http://localhost:3000") return "http://localhost:42069/api/v1/link/spotify";
  return std::string(domain) + "/api/v1/link/spotify";
}

platform::OAuthConfig getSpotifyAuthHandler(SpotifyServices& services) {
  auto id = store::getConfigValue(services.db, "SPOTIFY_API_ID");
  auto secret = store::getConfigValue(services.db, "SPOTIFY_API_SECRET");
  platform::OAuthConfig config;
  config.clientId = id ? *id : "";
  // The settings endpoint stores the secret sealed; a value written into the table by hand is
  // still taken as it stands.
  if (secret && platform::SecretBox::looksSealed(*secret)) {
    auto opened = services.secrets.open(*secret);
    if (!opened) logf("Failed to decrypt SPOTIFY_API_SECRET: {}", opened.error().message);
    config.clientSecret = opened ? std::move(*opened) : std::string();
  } else {
    config.clientSecret = secret ? *secret : "";
  }
  config.authUrl = services.accountsUrl + "/authorize";
  config.tokenUrl = services.accountsUrl + "/api/token";
  config.redirectUrl = spotifyRedirectUrl(services.tunelarkDomain);
  config.scopes = {"user-read-recently-played", "user-read-currently-playing"};
  return config;
}

http::Response getSpotifyClientID(SpotifyServices& services, const http::Request&,
                                  const accounts::CustomClaims& claims, const std::string&) {
  auto id = store::getConfigValue(services.db, "SPOTIFY_API_ID");
  if (!id) return http::throwOkError("Failed to get Spotify ID");
  std::string state = makeLinkState(services.stateKey, claims.sub, services.now());
  boost::json::object answer;
  if (!id->empty()) answer["token"] = *id;
  answer["state"] = state;
  answer["url"] = platform::authCodeUrl(getSpotifyAuthHandler(services), state);
  return http::jsonAnswer(answer);
}

http::Response deleteSpotify(SpotifyServices& services, const http::Request&,
                             const accounts::CustomClaims& claims, const std::string&) {
  if (auto removed = accounts::removeOauthToken(services.db, claims.sub, accounts::kServiceSpotify);
      !removed.ok()) {
    printLine(removed.error().message);
    return http::throwOkError("Failed to unlink spotify account");
  }
  return http::throwOkMessage("Spotify account successfully unlinked");
}

Status connectSpotifyResponse(SpotifyServices& services, const http::Request& request) {
  auto query = queryValues(request.rawQuery);
  auto state = query.find("state");
  if (state == query.end()) return Error{"no state"};
  auto user = verifyLinkState(services.stateKey, state->second, services.now());
  if (!user) return Error{"invalid state: " + user.error().message};

  auto config = getSpotifyAuthHandler(services);
  if (auto refused = query.find("error"); refused != query.end()) {
    return Error{"spotify refused the link: " + refused->second};
  }
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) return Error{"no code"};
  auto token = platform::exchangeCode(services.http, config, code->second, services.now);
  if (!token) return token.error();

  platform::TokenSource tokens(services.http, config, *token, services.now);
  platform::SpotifyClient client(services.http, tokens, services.apiUrl);
  auto profile = client.currentUser();
  if (!profile) return Error{"profile unavailable: " + profile.error().message};

  const auto& current = tokens.current();
  return accounts::insertOauthToken(services.db, services.secrets, *user, accounts::kServiceSpotify,
                                    current.accessToken, current.refreshToken, current.expiry,
                                    profile->displayName, services.now() - std::chrono::minutes(30),
                                    "");
}

http::Response postSpotifyReponse(SpotifyServices& services, const http::Request& request) {
  if (auto linked = connectSpotifyResponse(services, request); !linked.ok()) {
    logf("Post Spotify Response: {}", linked.error().message);
    return http::throwOkError("Failed to connect to spotify");
  }
  http::Response response;
  response.status = 302;
  response.headers.set("Location", services.tunelarkDomain + "/user");
  return response;
}

PlayResult ParseSpotifyInput(SpotifyServices& services, std::string_view userUUID,
                             const platform::RecentlyPlayedItem& data,
                             platform::SpotifyClient& client, const store::LeaseFence& fence) {
  // A local file comes without an id: there is no Spotify track to fetch, now or later.
  if (data.track.id.empty()) {
    return {Error{"Spotify play without a track id: " + data.track.name}, PlayFailure::kPermanent};
  }
  // Everything Spotify has to say is fetched before the transaction begins, so that no
  // database connection and no row lock is held while a request to Spotify is on its way.
  std::map<std::string, std::string> images;
  auto imageOf = [&](const platform::SpotifyArtistRef& artist) {
    if (auto known = images.find(artist.id); known != images.end()) return known->second;
    std::string image;
    if (auto full = client.artist(artist.id); full) {
      image = firstOrEmpty(full->imageUrls);
    } else {
      // An artist without its picture is still the right artist; the play goes on.
      logf("Failed to get artist {} from spotify: {}", artist.name, full.error().message);
    }
    images.emplace(artist.id, image);
    return image;
  };
  for (const auto& artist : data.track.artists) imageOf(artist);
  auto track = client.track(data.track.id);
  if (!track) {
    printText("Failed to get full track info from spotify: " + data.track.name);
    logf("Get Track {}: {}", data.track.id, track.error().message);
    return {Error{"Failed to get full track info from spotify: " + data.track.name},
            platform::classifySpotifyFailure(track.error()) == platform::SpotifyFailure::kPermanent
                ? PlayFailure::kPermanent
                : PlayFailure::kMayPass};
  }
  for (const auto& artist : track->album.artists) imageOf(artist);

  const std::optional<std::string> address = polledScrobbleAddress();
  ListenOutcome door = ListenOutcome::kStored;
  auto work = [&](store::Transaction& tx) -> Status {
    auto listed = [&](const std::vector<platform::SpotifyArtistRef>& list) {
      std::vector<ListenArtist> artists;
      artists.reserve(list.size());
      for (const auto& artist : list) {
        artists.push_back(ListenArtist{artist.name, "", artist.id, images[artist.id]});
      }
      return artists;
    };
    ListenRecord record;
    record.userUuid = std::string(userUUID);
    record.listenedAt = data.playedAt;
    record.artists = listed(data.track.artists);
    record.albumArtists = listed(track->album.artists);
    record.album = track->album.name;
    record.albumSpotifyId = track->album.id;
    record.albumImg = firstOrEmpty(track->album.imageUrls);
    record.track = track->name;
    record.trackSpotifyId = track->id;
    record.durationSeconds = track->durationMs / 1000;
    record.source = kSourceSpotify;
    record.ip = address;
    record.receivedAt = services.now();
    auto stored = storeListen(tx, record);
    if (const auto* failure = std::get_if<ListenFailure>(&stored)) {
      switch (failure->step) {
        case ListenStep::kArtist:
          return failure->cause.withMessage("Failed to map artist: " + failure->name);
        case ListenStep::kAlbumArtist:
          return failure->cause.withMessage("Failed to map album: " + failure->name);
        case ListenStep::kAlbum:
          return failure->cause.withMessage("Failed to map album");
        default:
          return failure->cause.withMessage("Failed to map track");
      }
    }
    door = std::get<StoredListen>(stored).outcome;
    return {};
  };
  auto outcome = store::withTransactionRetry(services.db, fence, work);
  // A play the door refused (a time outside the window) is done with, as a stored one is.
  if (outcome.ok()) return {{}, PlayFailure::kMayPass, door};
  bool refused =
      outcome.failedStep == store::TransactionStep::kWork && refusedForGood(outcome.status.error());
  return {outcome.status, refused ? PlayFailure::kPermanent : PlayFailure::kMayPass};
}

void SpotifyPoller::updateSpotifyData(std::stop_token stop, const store::LeaseFence& fence) {
  auto secret = store::getConfigValue(services_.db, "SPOTIFY_API_SECRET");
  if (!secret || secret->empty()) return;
  auto users = accounts::getAllSpotifyUsers(services_.db);
  if (!users) {
    printText("Failed to fetch spotify users");
    return;
  }
  worker::forEachConcurrently(users->size(), services_.polls, std::move(stop),
                              [&](std::size_t index, const std::stop_token& userStop) {
                                updateSpotifyPlaydata((*users)[index], userStop, fence);
                              });
}

void SpotifyPoller::updateSpotifyPlaydata(const accounts::User& user, const std::stop_token& stop,
                                          const store::LeaseFence& fence) {
  {
    MutexLock lock(mutex_);
    auto pause = backoff_.find(user.UUID);
    if (pause != backoff_.end()) {
      if (services_.now() < pause->second) return;
      backoff_.erase(pause);
    }
  }
  // A failed read is no credential: polling with a blank one would ask from the start of time
  // and could only be refused.
  auto read = accounts::readOauthToken(services_.db, services_.secrets, user.UUID,
                                       accounts::kServiceSpotify);
  if (!read) {
    printText(fmt::format("No spotify token for user: {} {}", user.Username, read.error().message));
    return;
  }
  const accounts::OauthToken* stored = &read->token;
  platform::OAuth2Token start{stored->AccessToken, "Bearer", stored->RefreshToken, stored->Expiry};
  platform::TokenSource tokens(services_.http, getSpotifyAuthHandler(services_), start,
                               services_.now);
  platform::SpotifyClient client(services_.http, tokens, services_.apiUrl, stop);

  // Written into the row the poll read, and only while it is unchanged: an unlink (or a new
  // link) made while the poll ran must not be undone by the poll's own save.
  auto saveToken = [&](WallTime lastSynced) {
    const auto& current = tokens.current();
    auto saved = accounts::updateOauthTokenIfUnchanged(services_.db, services_.secrets, *read,
                                                       current.accessToken, current.refreshToken,
                                                       current.expiry, lastSynced, fence);
    if (!saved.ok() && saved.error().kind == store::kLeaseLost && tokens.refreshed()) {
      // The poll's progress (the bound) is the lease's, but a refreshed token is the user's
      // link: Spotify may have replaced the refresh token, and dropping the new one would
      // leave a link that no instance can use. It is saved with the bound as read, into the
      // row as read only, so that whatever the instance holding the lease now wrote stays.
      saved = accounts::updateOauthTokenIfUnchanged(services_.db, services_.secrets, *read,
                                                    current.accessToken, current.refreshToken,
                                                    current.expiry, stored->LastSynced);
    }
    if (saved.ok()) return;
    if (saved.error().kind == store::kLeaseLost) return;
    if (saved.error().kind == accounts::kCredentialChanged) {
      logf("Spotify link of user {} changed during its poll; its token is not saved",
           user.Username);
      return;
    }
    logLine(saved.error().message);
    printText("Failed to update spotify token in database");
  };

  std::int64_t after = unixMillis(stored->LastSynced);
  WallTime syncTime = services_.now();
  // Whether every play since the stored bound was handled; only then may the bound move.
  bool complete = true;
  for (int page = 0; page < kMaxPages && complete; ++page) {
    auto played = client.recentlyPlayed(after, kPageSize);
    if (!played) {
      printLine(played.error().message);
      printText(fmt::format("Unable to get recently played tracks for user: {}", user.Username));
      if (played.error().kind == platform::kSpotifyTooManyRequests) {
        MutexLock lock(mutex_);
        backoff_[user.UUID] = services_.now() + client.retryAfter();
      }
      if (page == 0) {
        // Nothing was stored. Only a token refreshed on the way is worth keeping: Spotify
        // may have replaced the refresh token with it.
        if (tokens.refreshed()) saveToken(stored->LastSynced);
        return;
      }
      complete = false;
      break;
    }
    if (played->items.empty()) break;
    for (const auto& item : played->items) {
      if (stop.stop_requested()) {
        complete = false;
        break;
      }
      auto known = playStored(services_.db, user.UUID, item.playedAt);
      if (!known) {
        printText("Error fetching scrobble exists count: " + known.error().message);
        complete = false;
        break;
      }
      if (*known) {
        metrics::countListen(kSourceSpotify, metrics::ListenOutcome::kSamePlay);
        continue;
      }
      auto parsed = ParseSpotifyInput(services_, user.UUID, item, client, fence);
      if (parsed.ok()) {
        metrics::countListen(kSourceSpotify, parsed.outcome);
        continue;
      }
      if (parsed.status.error().kind == store::kLeaseLost) {
        complete = false;
        break;
      }
      metrics::countListen(kSourceSpotify, metrics::ListenOutcome::kRefused);
      printText("Failed to insert Spotify scrobble: " + parsed.status.error().message);
      if (parsed.failure == PlayFailure::kPermanent) {
        // Trying it again would fail the same way and hold back every play before it.
        logf("Skipped the Spotify play of {} at {}: {}", user.Username,
             http::formatTime(item.playedAt), parsed.status.error().message);
        continue;
      }
      if (client.retryAfter() > std::chrono::seconds(0)) {
        MutexLock lock(mutex_);
        backoff_[user.UUID] = services_.now() + client.retryAfter();
      }
      complete = false;
      break;
    }
    std::int64_t next = 0;
    const auto& cursor = played->cursorAfter;
    auto [end, error] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), next);
    // A page without a usable cursor, or one that does not move forward, is the last.
    if (error != std::errc() || end != cursor.data() + cursor.size() || next <= after) break;
    after = next;
  }
  // After an early stop the bound stays where it was: the plays already stored are skipped
  // by the existence check next time, the rest are asked for again.
  saveToken(complete ? syncTime : stored->LastSynced);
}

}  // namespace tunelark::ingest
