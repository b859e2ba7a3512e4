#include "protocols/lastfm.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/bounded_number.h"
#include "base/log.h"
#include "http/json.h"
#include "http/query_string.h"
#include "ingest/dedup_key.h"
#include "ingest/listen_bounds.h"
#include "ingest/listen_record.h"
#include "platform/crypto.h"
#include "protocols/listenbrainz_submit.h"

namespace tunelark::protocols {
namespace json = boost::json;
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Last.fm's error codes and texts.
struct LastFmError {
  int code;
  int status;
  const char* message;
};
constexpr LastFmError kInvalidMethod{3, 400,
                                     "Invalid Method - No method with that name in this package"};
constexpr LastFmError kAuthenticationFailed{
    4, 403, "Authentication Failed - You do not have permissions to access the service"};
constexpr LastFmError kInvalidParameters{
    6, 400, "Invalid parameters - Your request is missing a required parameter"};
constexpr LastFmError kInvalidSession{9, 403, "Invalid session key - Please re-authenticate"};
constexpr LastFmError kInvalidApiKey{
    10, 403, "Invalid API key - You must be granted a valid key by last.fm"};
constexpr LastFmError kUnauthorizedToken{14, 403,
                                         "Unauthorized Token - This token has not been authorized"};
constexpr LastFmError kInvalidSignature{13, 403, "Invalid method signature supplied"};
constexpr LastFmError kTemporaryError{
    16, 503, "There was a temporary error processing your request. Please try again"};

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class Call {
 public:
  // The query's pairs, then a POST body's: Last.fm reads both.
  explicit Call(const http::Request& request)
      : params_(http::QueryString::parse(
            request.method == "POST" ? request.rawQuery + "&" + request.body : request.rawQuery)) {
    json_ = value("format") == "json";
  }

  std::optional<std::string> first(std::string_view name) const { return params_.first(name); }
  std::string value(std::string_view name) const { return params_.value(name); }
  const Params& params() const { return params_.pairs(); }
  bool json() const { return json_; }

  http::Response answer(std::string xmlBody, const json::value& jsonBody, int status = 200) const {
    http::Response response;
    response.status = status;
    if (json_) {
      response.headers.set("Content-Type", "application/json");
      response.body = http::encodeJson(jsonBody);
    } else {
      response.headers.set("Content-Type", "text/xml; charset=utf-8");
      response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + std::move(xmlBody) + "\n";
    }
    return response;
  }

  http::Response ok(const std::string& inner, const json::value& jsonBody) const {
    return answer("<lfm status=\"ok\">" + inner + "</lfm>", jsonBody);
  }

  http::Response error(const LastFmError& error) const {
    return answer(fmt::format("<lfm status=\"failed\"><error code=\"{}\">{}</error></lfm>",
                              error.code, xmlEscaped(error.message)),
                  json::object{{"error", error.code}, {"message", error.message}}, error.status);
  }

 private:
  http::QueryString params_;
  bool json_ = false;
};

std::string uuidFromKey(std::string_view key) {
  std::string digits = lower(std::string(key));
  if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return {};
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// A track's length in seconds (some clients send decimals: "35.0"); 0 when it is no length
// of a track.
std::int64_t lengthOf(std::string_view text) {
  auto length = readBoundedNumber(text, 1, ingest::kLongestTrack, Fraction::kDropped);
  return length ? *length : 0;
}

std::string corrected(std::string_view tag, std::string_view text) {
  return fmt::format("<{0} corrected=\"0\">{1}</{0}>", tag, xmlEscaped(text));
}

json::object correctedJson(std::string_view text) {
  return json::object{{"corrected", "0"}, {"#text", text}};
}

}  // namespace

std::string lastFmSignature(const Params& params, std::string_view secret) {
  Params signed_;
  for (const auto& pair : params) {
    if (pair.first == "format" || pair.first == "callback" || pair.first == "api_sig") continue;
    signed_.push_back(pair);
  }
  std::stable_sort(signed_.begin(), signed_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [name, value] : signed_) text += name + value;
  text += secret;
  return ingest::getMd5(text);
}

LastFm::LastFm(ClientBackend& backend, std::string secret,
               std::function<std::string(const http::Request&)> addressOf, WallClock clock)
    : backend_(backend),
      secret_(secret),
      sessions_(std::move(secret), "lastfm-2.0"),
      addressOf_(std::move(addressOf)),
      clock_(std::move(clock)) {}

LastFmCredentials lastFmCredentials(std::string_view secret, std::string_view userUuid,
                                    std::string_view token) {
  std::string key;
  for (char c : userUuid) {
    if (c != '-') key += c;
  }
  std::string message = "lastfm-api-secret\n" + std::string(userUuid) + "\n" + std::string(token);
  return {key, hex(platform::hmac(platform::HmacDigest::kSha256, secret, message)).substr(0, 32)};
}

LastFmCredentials LastFm::credentials(std::string_view userUuid, std::string_view token) const {
  return lastFmCredentials(secret_, userUuid, token);
}

http::Response LastFm::handle(const http::Request& request) const {
  Call call(request);
  std::string method = lower(call.value("method"));
  if (method != "auth.getmobilesession" && method != "auth.getsession" &&
      method != "track.updatenowplaying" && method != "track.scrobble") {
    return call.error(kInvalidMethod);
  }

  // Every call is signed with the secret of its key's account.
  std::string keyUuid = uuidFromKey(call.value("api_key"));
  if (keyUuid.empty()) return call.error(kInvalidApiKey);
  auto owner = backend_.userByUuid(keyUuid);
  if (!owner || owner->UUID.empty() || owner->Token.empty()) return call.error(kInvalidApiKey);
  LastFmCredentials own = credentials(owner->UUID, owner->Token);
  if (!platform::constantTimeEquals(lastFmSignature(call.params(), own.apiSecret),
                                    lower(call.value("api_sig")))) {
    return call.error(kInvalidSignature);
  }

  auto sessionAnswer = [&] {
    std::string key = sessions_.issue(owner->UUID, owner->Token);
    return call.ok(
        fmt::format("<session><name>{}</name><key>{}</key><subscriber>0</subscriber>"
                    "</session>",
                    xmlEscaped(owner->Username), key),
        json::object{
            {"session", json::object{{"name", owner->Username}, {"key", key}, {"subscriber", 0}}}});
  };
  if (method == "auth.getmobilesession") {
    std::string username = call.value("username");
    if (username.empty()) return call.error(kInvalidParameters);
    if (lower(username) != lower(owner->Username)) return call.error(kAuthenticationFailed);
    auto password = call.first("password");
    auto authToken = call.first("authToken");
    bool proved = false;
    if (password) {
      proved = platform::constantTimeEquals(*password, owner->Token);
    } else if (authToken) {
      proved = platform::constantTimeEquals(
          lower(*authToken), ingest::getMd5(username + ingest::getMd5(owner->Token)));
    } else {
      return call.error(kInvalidParameters);
    }
    return proved ? sessionAnswer() : call.error(kAuthenticationFailed);
  }
  if (method == "auth.getsession") {
    // No browser takes part here: the token a client is told to have authorised is the
    // account's ingest token.
    auto token = call.first("token");
    if (!token) return call.error(kInvalidParameters);
    if (!platform::constantTimeEquals(*token, owner->Token)) return call.error(kUnauthorizedToken);
    return sessionAnswer();
  }

  auto resolved = sessions_.resolve(backend_, call.value("sk"));
  if (!resolved) {
    logf("Failed to check a Last.fm session: {}", resolved.error().message);
    return call.error(kTemporaryError);
  }
  if (!*resolved || **resolved != owner->UUID) return call.error(kInvalidSession);

  if (method == "track.updatenowplaying") {
    std::string artist = call.value("artist");
    std::string track = call.value("track");
    if (artist.empty() || track.empty()) return call.error(kInvalidParameters);
    json::object info;
    const std::int64_t duration = lengthOf(call.value("duration"));
    if (duration > 0) info["duration_ms"] = duration * 1000;
    if (isUuid(call.value("mbid"))) info["recording_mbid"] = lower(call.value("mbid"));
    info["submission_client"] = "Last.fm";
    json::object metadata{{"artist_name", artist}, {"track_name", track}};
    if (!call.value("album").empty()) metadata["release_name"] = call.value("album");
    metadata["additional_info"] = std::move(info);
    std::optional<std::chrono::seconds> length;
    if (duration > 0) length = std::chrono::seconds(duration);
    backend_.setPlayingNow(owner->UUID, metadata, length, kSourceLastFm, clock_());
    std::string album = call.value("album");
    std::string albumArtist = call.value("albumArtist");
    return call.ok(
        "<nowplaying>" + corrected("track", track) + corrected("artist", artist) +
            corrected("album", album) + corrected("albumArtist", albumArtist) +
            "<ignoredMessage code=\"0\"></ignoredMessage></nowplaying>",
        json::object{{"nowplaying", json::object{{"track", correctedJson(track)},
                                                 {"artist", correctedJson(artist)},
                                                 {"album", correctedJson(album)},
                                                 {"albumArtist", correctedJson(albumArtist)},
                                                 {"ignoredMessage",
                                                  json::object{{"code", "0"}, {"#text", ""}}}}}});
  }

  // track.scrobble: artist[i], track[i], timestamp[i] and the rest, or the names without an
  // index for a single scrobble.
  struct Entry {
    std::string artist, track, album, albumArtist, mbid;
    std::int64_t timestamp = 0;
    std::int64_t duration = 0;
    int ignored = 0;  // Last.fm's ignored-message code, 0 when accepted
  };
  std::vector<Entry> entries;
  auto read = [&call](std::string_view name, std::optional<size_t> index) {
    return call.first(index ? fmt::format("{}[{}]", name, *index) : std::string(name));
  };
  auto readEntry = [&](std::optional<size_t> index) -> std::optional<Entry> {
    auto artist = read("artist", index);
    auto track = read("track", index);
    auto timestamp = read("timestamp", index);
    if (!artist && !track && !timestamp) return std::nullopt;
    Entry entry;
    entry.artist = artist.value_or("");
    entry.track = track.value_or("");
    entry.album = read("album", index).value_or("");
    entry.albumArtist = read("albumArtist", index).value_or("");
    std::string mbid = read("mbid", index).value_or("");
    if (isUuid(mbid)) entry.mbid = lower(mbid);
    entry.duration = lengthOf(read("duration", index).value_or(""));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    auto at = readBoundedNumber(timestamp.value_or(""), ingest::kEarliestListen,
                                ingest::listenTimeLimit(now, entry.duration) - 1);
    // Shown back as sent when it is a number of 64 bits, else as 0.
    entry.timestamp =
        readBoundedNumber(timestamp.value_or(""), std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max())
            .value;
    if (entry.artist.empty()) {
      entry.ignored = 1;
    } else if (entry.track.empty()) {
      entry.ignored = 2;
    } else if (at.reading == BoundedNumber::Reading::kAbove) {
      entry.ignored = 4;
    } else if (!at) {
      entry.ignored = 3;
    }
    return entry;
  };
  for (size_t i = 0; i <= kMaxLastFmScrobbles; ++i) {
    auto entry = readEntry(i);
    if (!entry) break;
    if (i == kMaxLastFmScrobbles) return call.error(kInvalidParameters);
    entries.push_back(std::move(*entry));
  }
  if (entries.empty()) {
    if (auto single = readEntry(std::nullopt)) entries.push_back(std::move(*single));
  }
  if (entries.empty()) return call.error(kInvalidParameters);

  std::string ip = addressOf_(request);
  std::vector<ingest::ListenRecord> records;
  for (const auto& entry : entries) {
    if (entry.ignored != 0) continue;
    ingest::ListenRecord record;
    record.userUuid = owner->UUID;
    record.listenedAt = WallTime(std::chrono::seconds(entry.timestamp));
    record.artists = {ingest::ListenArtist{entry.artist, "", "", ""}};
    if (!entry.albumArtist.empty() && entry.albumArtist != entry.artist) {
      record.albumArtists = std::vector<ingest::ListenArtist>{{entry.albumArtist, "", "", ""}};
    }
    record.album = entry.album;
    record.track = entry.track;
    record.trackMbid = entry.mbid;
    record.durationSeconds = entry.duration;
    record.source = kSourceLastFm;
    if (!ip.empty()) record.ip = ip;
    record.receivedAt = clock_();
    records.push_back(std::move(record));
  }
  if (!records.empty()) {
    auto outcome = backend_.storeListens(records);
    if (!outcome.status) {
      logf("Failed to store {} Last.fm scrobbles of {}: {}", records.size(), owner->UUID,
           outcome.status.error().message);
      return call.error(kTemporaryError);
    }
  }

  static constexpr const char* kIgnoredTexts[] = {"", "Artist was ignored", "Track was ignored",
                                                  "Timestamp was too old", "Timestamp was too new"};
  std::string xml;
  json::array scrobbles;
  size_t accepted = 0;
  for (const auto& entry : entries) {
    if (entry.ignored == 0) ++accepted;
    std::string ignoredText = kIgnoredTexts[entry.ignored];
    xml += "<scrobble>" + corrected("track", entry.track) + corrected("artist", entry.artist) +
           corrected("album", entry.album) + corrected("albumArtist", entry.albumArtist) +
           fmt::format("<timestamp>{}</timestamp><ignoredMessage code=\"{}\">{}</ignoredMessage>",
                       entry.timestamp, entry.ignored, ignoredText) +
           "</scrobble>";
    scrobbles.push_back(json::object{
        {"track", correctedJson(entry.track)},
        {"artist", correctedJson(entry.artist)},
        {"album", correctedJson(entry.album)},
        {"albumArtist", correctedJson(entry.albumArtist)},
        {"timestamp", std::to_string(entry.timestamp)},
        {"ignoredMessage",
         json::object{{"code", std::to_string(entry.ignored)}, {"#text", ignoredText}}}});
  }
  size_t ignored = entries.size() - accepted;
  json::value list = scrobbles.size() == 1 ? json::value(scrobbles[0]) : json::value(scrobbles);
  return call.ok(
      fmt::format("<scrobbles accepted=\"{}\" ignored=\"{}\">", accepted, ignored) + xml +
          "</scrobbles>",
      json::object{{"scrobbles", json::object{{"scrobble", std::move(list)},
                                              {"@attr", json::object{{"accepted", accepted},
                                                                     {"ignored", ignored}}}}}});
}

}  // namespace tunelark::protocols
