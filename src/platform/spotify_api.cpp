#include "platform/spotify_api.h"

#include <algorithm>
#include <charconv>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "base/rfc3339.h"

namespace tunelark::platform {
namespace {

namespace json = boost::json;

std::string textOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

const json::array* arrayOf(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value ? value->if_array() : nullptr;
}

std::vector<std::string> imagesOf(const json::object& object) {
  std::vector<std::string> urls;
  if (const auto* images = arrayOf(object, "images")) {
    for (const auto& image : *images) {
      if (const auto* entry = image.if_object()) urls.push_back(textOf(*entry, "url"));
    }
  }
  return urls;
}

std::vector<SpotifyArtistRef> artistsOf(const json::object& object) {
  std::vector<SpotifyArtistRef> artists;
  if (const auto* list = arrayOf(object, "artists")) {
    for (const auto& artist : *list) {
      if (const auto* entry = artist.if_object()) {
        artists.push_back({textOf(*entry, "id"), textOf(*entry, "name")});
      }
    }
  }
  return artists;
}

SpotifyAlbum albumOf(const json::object& object) {
  return {textOf(object, "id"), textOf(object, "name"), imagesOf(object), artistsOf(object)};
}

SpotifyTrack trackOf(const json::object& object) {
  SpotifyTrack track;
  track.id = textOf(object, "id");
  track.name = textOf(object, "name");
  if (const auto* duration = object.if_contains("duration_ms"); duration && duration->is_number()) {
    // Converting a double outside the integer's range is undefined; such a length is no length.
    double ms = duration->to_number<double>();
    if (ms > -9.2e18 && ms < 9.2e18) track.durationMs = static_cast<std::int64_t>(ms);
  }
  track.artists = artistsOf(object);
  if (const auto* album = object.if_contains("album"); album && album->is_object()) {
    track.album = albumOf(album->as_object());
  }
  return track;
}

SpotifyArtist artistOf(const json::object& object) {
  return {textOf(object, "id"), textOf(object, "name"), imagesOf(object)};
}

Result<json::object> parseObject(const std::string& body) {
  boost::system::error_code error;
  auto value = json::parse(body, error);
  if (error || !value.is_object()) return Error{"spotify: answer is not a JSON object"};
  return std::move(value.as_object());
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  // Spotify is an outside party: every form RFC 3339 allows is taken.
  return parseRfc3339Instant(text, Rfc3339Form{.lowerCaseLetters = true, .leapSecond = true});
}

SpotifyFailure classifySpotifyFailure(const Error& error) {
  switch (error.code) {
    case 401:
    case 403:
    case 408:
    case 429:
      return SpotifyFailure::kMayPass;
    default:
      return error.code >= 400 && error.code < 500 ? SpotifyFailure::kPermanent
                                                   : SpotifyFailure::kMayPass;
  }
}

SpotifyClient::SpotifyClient(HttpClient& http, TokenSource& tokens, std::string apiUrl,
                             std::stop_token stop)
    : http_(http), tokens_(tokens), apiUrl_(std::move(apiUrl)), stop_(std::move(stop)) {}

Result<std::string> SpotifyClient::get(const std::string& pathAndQuery) {
  retryAfter_ = std::chrono::seconds(0);
  auto token = tokens_.token();
  if (!token) return token.error();
  HttpRequest request;
  request.url = apiUrl_ + pathAndQuery;
  request.headers.add("Authorization", token->tokenType + " " + token->accessToken);
  request.headers.add("Accept", "application/json");
  request.stop = stop_;
  auto response = http_.send(request);
  if (!response) return response.error();
  if (response->status == 200 || response->status == 204) return std::move(response->body);

  std::string message;
  if (auto parsed = parseObject(response->body); parsed) {
    if (const auto* error = parsed->if_contains("error"); error && error->is_object()) {
      message = textOf(error->as_object(), "message");
    }
  }
  if (response->status == 429) {
    std::int64_t seconds = 0;
    auto header = response->headers.value("Retry-After");
    std::from_chars(header.data(), header.data() + header.size(), seconds);
    // A missing or odd header still earns a pause, so that a throttled user is not asked
    // again on the very next poll.
    retryAfter_ = std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, 86'400));
  }
  return Error{
      fmt::format("spotify: status {}{}", response->status, message.empty() ? "" : ": " + message),
      response->status == 429 ? kSpotifyTooManyRequests : ErrorKind::kNone, response->status};
}

Result<SpotifyProfile> SpotifyClient::currentUser() {
  auto body = get("/v1/me");
  if (!body) return body.error();
  auto object = parseObject(*body);
  if (!object) return object.error();
  return SpotifyProfile{textOf(*object, "id"), textOf(*object, "display_name")};
}

Result<RecentlyPlayedPage> SpotifyClient::recentlyPlayed(std::int64_t afterMs, int limit) {
  auto body = get(fmt::format("/v1/me/player/recently-played?after={}&limit={}", afterMs, limit));
  if (!body) return body.error();
  RecentlyPlayedPage page;
  if (body->empty()) return page;  // 204: nothing played
  auto object = parseObject(*body);
  if (!object) return object.error();
  if (const auto* cursors = object->if_contains("cursors"); cursors && cursors->is_object()) {
    page.cursorAfter = textOf(cursors->as_object(), "after");
    page.cursorBefore = textOf(cursors->as_object(), "before");
  }
  if (const auto* items = arrayOf(*object, "items")) {
    for (const auto& item : *items) {
      const auto* entry = item.if_object();
      if (entry == nullptr) return Error{"spotify: malformed recently played item"};
      auto playedAt = parseRfc3339(textOf(*entry, "played_at"));
      const auto* track = entry->if_contains("track");
      if (!playedAt || track == nullptr || !track->is_object()) {
        return Error{"spotify: malformed recently played item"};
      }
      page.items.push_back({*playedAt, trackOf(track->as_object())});
    }
  }
  return page;
}

Result<SpotifyTrack> SpotifyClient::track(std::string_view id) {
  auto body = get("/v1/tracks/" + percentEncode(id));
  if (!body) return body.error();
  auto object = parseObject(*body);
  if (!object) return object.error();
  return trackOf(*object);
}

Result<SpotifyArtist> SpotifyClient::artist(std::string_view id) {
  auto body = get("/v1/artists/" + percentEncode(id));
  if (!body) return body.error();
  auto object = parseObject(*body);
  if (!object) return object.error();
  return artistOf(*object);
}

Result<SpotifySearchResult> SpotifyClient::search(std::string_view query, std::string_view types,
                                                  int limit) {
  auto body = get(fmt::format("/v1/search?q={}&type={}&limit={}", percentEncode(query),
                              percentEncode(types), limit));
  if (!body) return body.error();
  auto object = parseObject(*body);
  if (!object) return object.error();
  SpotifySearchResult result;
  auto itemsOf = [&object](std::string_view key) -> const json::array* {
    const auto* section = object->if_contains(key);
    return section && section->is_object() ? arrayOf(section->as_object(), "items") : nullptr;
  };
  if (const auto* artists = itemsOf("artists")) {
    for (const auto& artist : *artists) {
      if (const auto* entry = artist.if_object()) result.artists.push_back(artistOf(*entry));
    }
  }
  if (const auto* albums = itemsOf("albums")) {
    for (const auto& album : *albums) {
      if (const auto* entry = album.if_object()) result.albums.push_back(albumOf(*entry));
    }
  }
  return result;
}

}  // namespace tunelark::platform
