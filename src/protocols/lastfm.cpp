#include "protocols/lastfm.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/bounded_number.h"
#include "base/log.h"
#include "base/metrics.h"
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

// One element of an answer, written once for both of Last.fm's formats. In XML it is the
// element with its attributes, its text or its children. In JSON a leaf is its value (or,
// with attributes, an object of them and "#text"); an element with children is an object of
// them by name (several of one name an array), its attributes under "@attr".
struct Element {
  std::string name;
  json::value text = "";
  std::vector<std::pair<std::string, json::value>> attributes = {};
  std::vector<Element> children = {};
};

std::string xmlText(const json::value& value) {
  return value.is_string() ? xmlEscaped(value.as_string()) : http::encodeJson(value);
}

std::string toXml(const Element& element) {
  std::string out = "<" + element.name;
  for (const auto& [name, value] : element.attributes) {
    out += fmt::format(" {}=\"{}\"", name, xmlText(value));
  }
  out += ">";
  if (element.children.empty()) out += xmlText(element.text);
  for (const auto& child : element.children) out += toXml(child);
  return out + "</" + element.name + ">";
}

json::value toJson(const Element& element) {
  if (element.children.empty()) {
    if (element.attributes.empty()) return element.text;
    json::object object;
    for (const auto& [name, value] : element.attributes) object[name] = value;
    object["#text"] = element.text;
    return object;
  }
  json::object object;
  for (const auto& child : element.children) {
    json::value value = toJson(child);
    auto* existing = object.if_contains(child.name);
    if (!existing) {
      object[child.name] = std::move(value);
    } else if (existing->is_array()) {
      existing->as_array().push_back(std::move(value));
    } else {
      *existing = json::array{std::move(*existing), std::move(value)};
    }
  }
  if (!element.attributes.empty()) {
    json::object attributes;
    for (const auto& [name, value] : element.attributes) attributes[name] = value;
    object["@attr"] = std::move(attributes);
  }
  return object;
}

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

Element leaf(std::string name, std::string_view text) {
  return Element{std::move(name), json::value(text)};
}

Element corrected(std::string name, std::string_view text) {
  return Element{std::move(name), json::value(text), {{"corrected", "0"}}};
}

Element ignoredMessage(int code, std::string_view text) {
  return Element{
      "ignoredMessage", json::value(text), {{"code", json::string(std::to_string(code))}}};
}

}  // namespace

class LastFmCall {
 public:
  // The query's pairs, then a POST body's: Last.fm reads both.
  explicit LastFmCall(const http::Request& request)
      : request_(request),
        params_(http::QueryString::parse(
            request.method == "POST" ? request.rawQuery + "&" + request.body : request.rawQuery)) {
    json_ = value("format") == "json";
  }

  const http::Request& request() const { return request_; }
  std::optional<std::string> first(std::string_view name) const { return params_.first(name); }
  std::string value(std::string_view name) const { return params_.value(name); }
  const Params& params() const { return params_.pairs(); }

  // <lfm status="ok"> around the element, or the element's JSON as the one member.
  http::Response ok(const Element& element) const {
    if (json_) return answer(http::encodeJson(json::object{{element.name, toJson(element)}}));
    return answer("<lfm status=\"ok\">" + toXml(element) + "</lfm>");
  }

  http::Response error(const LastFmError& error) const {
    if (json_) {
      return answer(
          http::encodeJson(json::object{{"error", error.code}, {"message", error.message}}),
          error.status);
    }
    return answer(fmt::format("<lfm status=\"failed\"><error code=\"{}\">{}</error></lfm>",
                              error.code, xmlEscaped(error.message)),
                  error.status);
  }

 private:
  http::Response answer(std::string body, int status = 200) const {
    http::Response response;
    response.status = status;
    if (json_) {
      response.headers.set("Content-Type", "application/json");
      response.body = std::move(body);
    } else {
      response.headers.set("Content-Type", "text/xml; charset=utf-8");
      response.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + std::move(body) + "\n";
    }
    return response;
  }

  const http::Request& request_;
  http::QueryString params_;
  bool json_ = false;
};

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

// The account whose API key the call names, once its signature is checked with the account's
// secret; the refusal otherwise.
std::variant<accounts::User, http::Response> LastFm::signer(const LastFmCall& call) const {
  std::string keyUuid = uuidFromKey(call.value("api_key"));
  if (keyUuid.empty()) return call.error(kInvalidApiKey);
  auto owner = backend_.userByUuid(keyUuid);
  if (!owner) {
    logf("Failed to read the account of a Last.fm API key: {}", owner.error().message);
    return call.error(kTemporaryError);
  }
  if (!*owner || (*owner)->UUID.empty() || (*owner)->Token.empty()) {
    return call.error(kInvalidApiKey);
  }
  LastFmCredentials own = credentials((*owner)->UUID, (*owner)->Token);
  if (!platform::constantTimeEquals(lastFmSignature(call.params(), own.apiSecret),
                                    lower(call.value("api_sig")))) {
    return call.error(kInvalidSignature);
  }
  return std::move(**owner);
}

http::Response LastFm::sessionAnswer(const LastFmCall& call, const accounts::User& owner) const {
  return call.ok(
      Element{"session",
              "",
              {},
              {leaf("name", owner.Username), leaf("key", sessions_.issue(owner.UUID, owner.Token)),
               Element{"subscriber", 0}}});
}

http::Response LastFm::getMobileSession(const LastFmCall& call, const accounts::User& owner) const {
  std::string username = call.value("username");
  if (username.empty()) return call.error(kInvalidParameters);
  if (lower(username) != lower(owner.Username)) return call.error(kAuthenticationFailed);
  auto password = call.first("password");
  auto authToken = call.first("authToken");
  bool proved = false;
  if (password) {
    proved = platform::constantTimeEquals(*password, owner.Token);
  } else if (authToken) {
    proved = platform::constantTimeEquals(lower(*authToken),
                                          ingest::getMd5(username + ingest::getMd5(owner.Token)));
  } else {
    return call.error(kInvalidParameters);
  }
  return proved ? sessionAnswer(call, owner) : call.error(kAuthenticationFailed);
}

http::Response LastFm::getSession(const LastFmCall& call, const accounts::User& owner) const {
  // No browser takes part here: the token a client is told to have authorised is the
  // account's ingest token.
  auto token = call.first("token");
  if (!token) return call.error(kInvalidParameters);
  if (!platform::constantTimeEquals(*token, owner.Token)) return call.error(kUnauthorizedToken);
  return sessionAnswer(call, owner);
}

std::optional<http::Response> LastFm::sessionRefusal(const LastFmCall& call,
                                                     const accounts::User& owner) const {
  auto resolved = sessions_.resolve(backend_, call.value("sk"));
  if (!resolved) {
    logf("Failed to check a Last.fm session: {}", resolved.error().message);
    return call.error(kTemporaryError);
  }
  if (!*resolved || **resolved != owner.UUID) return call.error(kInvalidSession);
  return std::nullopt;
}

http::Response LastFm::updateNowPlaying(const LastFmCall& call, const accounts::User& owner) const {
  if (auto refusal = sessionRefusal(call, owner)) return std::move(*refusal);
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
  backend_.setPlayingNow(owner.UUID, metadata, length, kSourceLastFm, clock_());
  return call.ok(
      Element{"nowplaying",
              "",
              {},
              {corrected("track", track), corrected("artist", artist),
               corrected("album", call.value("album")),
               corrected("albumArtist", call.value("albumArtist")), ignoredMessage(0, "")}});
}

namespace {

// One entry of track.scrobble as sent, and whether Last.fm would ignore it.
struct ScrobbleEntry {
  std::string artist, track, album, albumArtist, mbid;
  std::int64_t timestamp = 0;  // as sent when it is a number of 64 bits, else 0
  std::int64_t duration = 0;
  int ignored = 0;  // Last.fm's ignored-message code, 0 when accepted
};

constexpr const char* kIgnoredTexts[] = {"", "Artist was ignored", "Track was ignored",
                                         "Timestamp was too old", "Timestamp was too new"};

// The entry of artist[i], track[i], timestamp[i] and the rest, or of the names without an
// index; nothing when the call has none of them. An entry without a timestamp is invalid.
std::optional<std::optional<ScrobbleEntry>> readScrobble(const LastFmCall& call,
                                                         std::optional<size_t> index,
                                                         std::int64_t now) {
  auto read = [&call, index](std::string_view name) {
    return call.first(index ? fmt::format("{}[{}]", name, *index) : std::string(name));
  };
  auto artist = read("artist");
  auto track = read("track");
  auto timestamp = read("timestamp");
  if (!artist && !track && !timestamp) return std::nullopt;
  if (!timestamp || timestamp->empty()) return std::optional<ScrobbleEntry>();
  ScrobbleEntry entry;
  entry.artist = artist.value_or("");
  entry.track = track.value_or("");
  entry.album = read("album").value_or("");
  entry.albumArtist = read("albumArtist").value_or("");
  std::string mbid = read("mbid").value_or("");
  if (isUuid(mbid)) entry.mbid = lower(mbid);
  entry.duration = lengthOf(read("duration").value_or(""));
  auto at = readBoundedNumber(*timestamp, ingest::kEarliestListen,
                              ingest::listenTimeLimit(now, entry.duration) - 1);
  entry.timestamp = readBoundedNumber(*timestamp, std::numeric_limits<std::int64_t>::min(),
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
}

Element scrobbleElement(const ScrobbleEntry& entry) {
  return Element{"scrobble",
                 "",
                 {},
                 {corrected("track", entry.track), corrected("artist", entry.artist),
                  corrected("album", entry.album), corrected("albumArtist", entry.albumArtist),
                  leaf("timestamp", std::to_string(entry.timestamp)),
                  ignoredMessage(entry.ignored, kIgnoredTexts[entry.ignored])}};
}

}  // namespace

http::Response LastFm::scrobble(const LastFmCall& call, const accounts::User& owner) const {
  if (auto refusal = sessionRefusal(call, owner)) return std::move(*refusal);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  std::vector<ScrobbleEntry> entries;
  for (size_t i = 0; i <= kMaxLastFmScrobbles; ++i) {
    auto entry = readScrobble(call, i, now);
    if (!entry) break;
    if (i == kMaxLastFmScrobbles || !*entry) return call.error(kInvalidParameters);
    entries.push_back(std::move(**entry));
  }
  if (entries.empty()) {
    auto single = readScrobble(call, std::nullopt, now);
    if (!single || !*single) return call.error(kInvalidParameters);
    entries.push_back(std::move(**single));
  }

  std::string ip = addressOf_(call.request());
  std::vector<ingest::ListenRecord> records;
  for (const auto& entry : entries) {
    if (entry.ignored != 0) {
      metrics::countListen(kSourceLastFm, metrics::ListenOutcome::kRefused);
      continue;
    }
    ingest::ListenRecord record;
    record.userUuid = owner.UUID;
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
      logf("Failed to store {} Last.fm scrobbles of {}: {}", records.size(), owner.UUID,
           outcome.status.error().message);
      return call.error(kTemporaryError);
    }
  }

  const size_t accepted = records.size();
  Element scrobbles{
      "scrobbles", "", {{"accepted", accepted}, {"ignored", entries.size() - accepted}}};
  for (const auto& entry : entries) scrobbles.children.push_back(scrobbleElement(entry));
  return call.ok(scrobbles);
}

http::Response LastFm::handle(const http::Request& request) const {
  using Method = http::Response (LastFm::*)(const LastFmCall&, const accounts::User&) const;
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"auth.getmobilesession", &LastFm::getMobileSession},
      {"auth.getsession", &LastFm::getSession},
      {"track.updatenowplaying", &LastFm::updateNowPlaying},
      {"track.scrobble", &LastFm::scrobble},
  };
  LastFmCall call(request);
  std::string name = lower(call.value("method"));
  const auto* method = std::find_if(std::begin(kMethods), std::end(kMethods),
                                    [&name](const auto& row) { return row.first == name; });
  if (method == std::end(kMethods)) return call.error(kInvalidMethod);
  // Every call is signed with the secret of its key's account.
  auto owner = signer(call);
  if (auto* refusal = std::get_if<http::Response>(&owner)) return std::move(*refusal);
  return (this->*(method->second))(call, std::get<accounts::User>(owner));
}

}  // namespace tunelark::protocols
