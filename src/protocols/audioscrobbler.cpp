#include "protocols/audioscrobbler.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/bounded_number.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/rfc3339.h"
#include "http/query_string.h"
#include "ingest/dedup_key.h"
#include "ingest/listen_bounds.h"
#include "ingest/listen_record.h"
#include "platform/crypto.h"
#include "protocols/listenbrainz_submit.h"

namespace tunelark::protocols {
namespace {

constexpr std::string_view kTemporaryFailure = "FAILED Temporary server failure";

http::Response line(std::string_view text, int status = 200) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
  return response;
}

// A track's length as players send it (some with decimals: "35.0"); nothing when it is no
// length of a track.
std::optional<std::int64_t> lengthOf(std::string_view text) {
  auto length = readBoundedNumber(text, 1, ingest::kLongestTrack, Fraction::kDropped);
  if (!length) return std::nullopt;
  return *length;
}

// An entry's time, as the protocol has it (unix seconds), or as mpdscribble sends the entries
// it kept in its journal across a restart: "2027-01-04T15:42:05+0000" (an ISO 8601 offset
// without its colon). Within [min, max] or missed as readBoundedNumber says.
BoundedNumber entryTime(std::string_view text, std::int64_t min, std::int64_t max) {
  BoundedNumber number = readBoundedNumber(text, min, max);
  if (number.reading != BoundedNumber::Reading::kNotANumber) return number;
  std::string written(text);
  const size_t size = text.size();
  if (size > 5 && (text[size - 5] == '+' || text[size - 5] == '-') &&
      text.find_first_not_of("0123456789", size - 4) == std::string_view::npos) {
    written = fmt::format("{}:{}", text.substr(0, size - 2), text.substr(size - 2));
  }
  auto time = parseRfc3339Time(written);
  if (!time) return number;
  const std::int64_t seconds = time->unixSeconds();
  if (seconds < min) return {BoundedNumber::Reading::kBelow, 0};
  if (seconds > max) return {BoundedNumber::Reading::kAbove, 0};
  return {BoundedNumber::Reading::kWithin, seconds};
}

std::int64_t nowSeconds(const WallClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// True for a host name of letters, digits, '-' and '_' in labels separated by dots (an
// IPv4 address among them), none starting or ending in '-'.
bool plainHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The Host header when it names a host and, optionally, a port: a plain host name, an IPv4
// address, or an IPv6 address in brackets; nothing otherwise, so that no other text reaches
// the addresses the client is told to use.
std::optional<std::string> plainHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view address = host.substr(1, close - 1);
    if (address.find(':') == std::string_view::npos ||
        address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return std::nullopt;
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!plainHostName(name)) return std::nullopt;
  }
  if (!port.empty() && !readBoundedNumber(port, 1, 65535)) return std::nullopt;
  return std::string(host);
}

// Where the handshake's addresses point: the service's public address when it is set, else
// the host the client reached us by, or "localhost" when that is no plain host.
std::string rootOf(const AudioscrobblerServices& services, const http::Request& request) {
  std::string_view domain = services.publicAddress;
  while (domain.ends_with('/')) domain.remove_suffix(1);
  if (!domain.empty()) return std::string(domain) + std::string(kAudioscrobblerRoot);
  return "http://" + plainHost(request.headers.value("Host")).value_or("localhost") +
         std::string(kAudioscrobblerRoot);
}

// The submission address of the clients that stamp a play with its end.
constexpr const char* kEndStampedSubmissions = "submission/end";

http::Response handshake(const AudioscrobblerServices& services, const http::Request& request,
                         const http::QueryString& query) {
  std::string protocol = query.value("p");
  if (protocol != "1.2" && protocol != "1.2.1") return line("FAILED Unsupported protocol version");
  std::string username = query.value("u");
  const std::int64_t now = nowSeconds(services.clock);
  auto time =
      readBoundedNumber(query.value("t"), now - kHandshakeClockSkew, now + kHandshakeClockSkew);
  std::string auth = lower(query.value("a"));
  if (username.empty() || time.reading == BoundedNumber::Reading::kNotANumber || auth.empty()) {
    return line("FAILED Missing parameters");
  }
  if (!time) return line("BADTIME");
  auto found = services.backend.userByUsername(username);
  // A read that failed says nothing of the password: BADAUTH would have the client stop
  // sending until its user looks, where FAILED has it try again.
  if (!found) {
    logf("Failed to read the account of an Audioscrobbler handshake: {}", found.error().message);
    return line(kTemporaryFailure);
  }
  const auto& user = *found;
  if (!user || user->UUID.empty() || user->Token.empty()) return line("BADAUTH");
  std::string expected = ingest::getMd5(ingest::getMd5(user->Token) + query.value("t"));
  // A client that is given a password of 32 characters takes it for the password's MD5
  // already (mpdscribble does, and an ingest token is 32 letters), and hashes it once.
  std::string hashedOnce = ingest::getMd5(user->Token + query.value("t"));
  if (!platform::constantTimeEquals(expected, auth) &&
      !platform::constantTimeEquals(hashedOnce, auth)) {
    return line("BADAUTH");
  }

  std::string root = rootOf(services, request);
  std::string session = services.sessions.issue(user->UUID, user->Token);
  // A daemon that follows mpd (mpdscribble: client id "mdc") stamps a play with the time of the
  // song change, its end; it is told a submission address of its own, which says so.
  const char* submissions = query.value("c") == "mdc" ? kEndStampedSubmissions : "submission";
  return line(fmt::format("OK\n{}\n{}/nowplaying\n{}/{}", session, root, root, submissions));
}

struct Session {
  std::optional<std::string> userUuid;
  std::optional<http::Response> refusal;
};

Session session(const AudioscrobblerServices& services, const http::QueryString& form) {
  auto resolved = services.sessions.resolve(services.backend, form.value("s"));
  if (!resolved) {
    logf("Failed to check an Audioscrobbler session: {}", resolved.error().message);
    return {std::nullopt, line(kTemporaryFailure)};
  }
  if (!*resolved) return {std::nullopt, line("BADSESSION")};
  return {**resolved, std::nullopt};
}

http::Response nowPlaying(const AudioscrobblerServices& services, const http::QueryString& form) {
  Session caller = session(services, form);
  if (caller.refusal) return *caller.refusal;
  std::string artist = form.value("a");
  std::string track = form.value("t");
  if (artist.empty() || track.empty()) return line("FAILED Missing artist or track");
  boost::json::object info;
  auto length = lengthOf(form.value("l"));
  if (length) info["duration_ms"] = *length * 1000;
  if (auto number =
          readBoundedNumber(form.value("n"), 1, std::numeric_limits<std::int32_t>::max())) {
    info["tracknumber"] = *number;
  }
  if (isUuid(form.value("m"))) info["recording_mbid"] = form.value("m");
  info["submission_client"] = "Audioscrobbler";
  boost::json::object metadata;
  metadata["artist_name"] = artist;
  metadata["track_name"] = track;
  if (!form.value("b").empty()) metadata["release_name"] = form.value("b");
  metadata["additional_info"] = std::move(info);
  std::optional<std::chrono::seconds> lasts;
  if (length) lasts = std::chrono::seconds(*length);
  services.backend.setPlayingNow(*caller.userUuid, metadata, lasts, kSourceAudioscrobbler,
                                 services.clock());
  return line("OK");
}

http::Response submission(const AudioscrobblerServices& services, const http::Request& request,
                          const http::QueryString& form, ingest::Stamp stamp) {
  Session caller = session(services, form);
  if (caller.refusal) return *caller.refusal;
  std::string ip = services.addressOf(request);
  std::vector<ingest::ListenRecord> records;
  const std::int64_t now = nowSeconds(services.clock);
  for (size_t i = 0;; ++i) {
    auto field = [&form, i](std::string_view name) {
      return form.first(fmt::format("{}[{}]", name, i));
    };
    auto artist = field("a");
    auto track = field("t");
    auto started = field("i");
    if (!artist && !track && !started) break;
    if (i >= kMaxAudioscrobblerSubmissions) {
      return line(
          fmt::format("FAILED At most {} submissions per request", kMaxAudioscrobblerSubmissions));
    }
    // A bad entry is dropped alone, and the batch is still answered OK, which says only that
    // the session and the form were good: a FAILED would have the client send the whole batch
    // again, for ever.
    if (!artist || artist->empty() || !track || track->empty()) {
      logf("Dropped Audioscrobbler submission {} of {}: it has no artist or track", i,
           *caller.userUuid);
      metrics::countListen(kSourceAudioscrobbler, metrics::ListenOutcome::kRefused);
      continue;
    }
    const std::int64_t seconds = lengthOf(field("l").value_or("")).value_or(0);
    // Some clients (mpdscribble among them) send the time the song ended rather than began,
    // which is "now" and a little past it as the two clocks go.
    auto at = entryTime(started.value_or(""), ingest::kEarliestListen,
                        ingest::listenTimeLimit(now, seconds) - 1);
    if (!at) {
      logf("Dropped Audioscrobbler submission {} of {}: its time is outside the accepted window", i,
           *caller.userUuid);
      metrics::countListen(kSourceAudioscrobbler, metrics::ListenOutcome::kRefused);
      continue;
    }
    std::string rating = field("r").value_or("");
    // A track the listener banned or skipped is no listen.
    if (rating == "B" || rating == "S") continue;

    ingest::ListenRecord record;
    record.userUuid = *caller.userUuid;
    record.listenedAt = WallTime(std::chrono::seconds(*at));
    record.artists = {ingest::ListenArtist{*artist, "", "", ""}};
    record.album = field("b").value_or("");
    record.track = *track;
    std::string mbid = field("m").value_or("");
    if (isUuid(mbid)) record.trackMbid = lower(mbid);
    record.durationSeconds = seconds;
    record.source = kSourceAudioscrobbler;
    if (!ip.empty()) record.ip = ip;
    record.receivedAt = services.clock();
    record.stamp = stamp;
    records.push_back(std::move(record));
  }
  if (records.empty()) return line("OK");
  auto outcome = services.backend.storeListens(records);
  if (!outcome.status) {
    logf("Failed to store {} Audioscrobbler listens of {}: {}", records.size(), *caller.userUuid,
         outcome.status.error().message);
    return line(kTemporaryFailure);
  }
  return line("OK");
}

}  // namespace

http::Response handleAudioscrobbler(const AudioscrobblerServices& services,
                                    const http::Request& request) {
  std::string_view path = request.path;
  path.remove_prefix(std::min(path.size(), kAudioscrobblerRoot.size()));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) {
    auto query = http::QueryString::parse(request.rawQuery);
    if (query.value("hs") != "true") return line("FAILED Not a handshake");
    return handshake(services, request, query);
  }
  if (request.method != "POST") return line("FAILED Method not allowed", 405);
  auto form = http::QueryString::parse(request.body);
  if (path == "nowplaying") return nowPlaying(services, form);
  if (path == "submission") return submission(services, request, form, ingest::Stamp::kStart);
  if (path == kEndStampedSubmissions) {
    return submission(services, request, form, ingest::Stamp::kEnd);
  }
  return line("FAILED Unknown address", 404);
}

}  // namespace tunelark::protocols
