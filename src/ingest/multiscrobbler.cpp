#include "ingest/multiscrobbler.h"

#include <fmt/format.h>

#include <limits>

#include "base/log.h"
#include "http/json.h"
#include "ingest/listen_bounds.h"
#include "ingest/listen_record.h"
#include "ingest/scrobbles.h"

namespace tunelark::ingest {
namespace {

constexpr std::chrono::seconds kMultiScrobblerKeyLifetime{86400};

std::string formatOffset(int offsetSeconds) {
  int minutes = std::abs(offsetSeconds) / 60;
  return fmt::format("{}{:02}{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::optional<PlayTime> parseRfc3339(std::string_view text) { return parseRfc3339Time(text); }

std::string formatPlayTime(const PlayTime& time) {
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.year, time.month,
                                 time.day, time.hour, time.minute, time.second);
  if (time.nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", time.nanoseconds);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  std::string offset = formatOffset(time.offsetSeconds);
  text += " " + offset + " " + (time.offsetSeconds == 0 ? std::string("UTC") : offset);
  return text;
}

Result<MultiScrobblerRequest> decodeMultiScrobblerRequest(std::string_view body) {
  auto object = http::decodeJson(body);
  if (!object) return object.error();
  MultiScrobblerRequest data;
  http::RecordReader reader(*object);
  reader.text("album", data.Album).text("track", data.Track).integer("duration", data.Duration);
  if (!reader.ok()) return Error{reader.failure()};

  if (const auto* artists = reader.find("artists"); artists != nullptr && !artists->is_null()) {
    if (!artists->is_array()) return Error{"json: member artists is not an array of strings"};
    for (const auto& entry : artists->as_array()) {
      if (entry.is_null()) {
        data.Artists.emplace_back();
      } else if (entry.is_string()) {
        data.Artists.emplace_back(entry.as_string());
      } else {
        return Error{"json: member artists is not an array of strings"};
      }
    }
  }
  if (const auto* played = reader.find("playDate"); played != nullptr && !played->is_null()) {
    std::optional<PlayTime> time;
    if (played->is_string()) time = parseRfc3339(std::string_view(played->as_string()));
    if (!time) return Error{"json: member playDate is not an RFC 3339 date-time"};
    data.PlayedAt = *time;
    data.hasPlayedAt = true;
  }
  return data;
}

DedupKey multiScrobblerDedupKey(std::string_view userUuid, const MultiScrobblerRequest& data) {
  std::string identity =
      formatPlayTime(data.PlayedAt) + ":" + data.Track + ":" + std::string(userUuid);
  return DedupKey{getMd5(identity), kMultiScrobblerKeyLifetime};
}

Result<std::optional<DedupKey>> ParseMultiScrobblerInput(
    store::Cache& cache, std::string_view userUUID, const MultiScrobblerRequest& data,
    const std::optional<std::string>& ip, store::Transaction& tx, const WallClock& now) {
  if (cache.getRedisKeyExists(multiScrobblerDedupKey(userUUID, data).key)) {
    return std::optional<DedupKey>();
  }
  auto stored = storeMultiScrobblerListen(userUUID, data, ip, tx, now);
  if (!stored) return stored.error();
  if (stored->stored.outcome == ListenOutcome::kRefused) return Error{stored->stored.reason};
  if (stored->stored.outcome != ListenOutcome::kStored) return std::optional<DedupKey>();
  return std::optional<DedupKey>(std::move(stored->key));
}

Result<KeyedListen> storeMultiScrobblerListen(std::string_view userUUID,
                                              const MultiScrobblerRequest& data,
                                              const std::optional<std::string>& ip,
                                              store::Transaction& tx, const WallClock& now) {
  DedupKey key = multiScrobblerDedupKey(userUUID, data);
  auto playedAt = data.hasPlayedAt ? data.PlayedAt.instant() : std::optional(now());
  ListenRecord record;
  record.userUuid = std::string(userUUID);
  for (const auto& name : data.Artists) record.artists.push_back(ListenArtist{name, "", "", ""});
  // The album is matched or created without artists.
  record.albumArtists.emplace();
  record.album = data.Album;
  record.track = data.Track;
  record.durationSeconds = trackLength(data.Duration);
  record.source = kSourceMultiScrobbler;
  record.ip = ip;
  record.receivedAt = now();
  // A date the clock cannot hold (years before 1678 or after 2261) lies outside the window too.
  if (!playedAt) {
    logf("Play time out of range: {}", formatPlayTime(data.PlayedAt));
    return KeyedListen{std::move(key),
                       StoredListen{ListenOutcome::kRefused, "",
                                    std::string(data.PlayedAt.year < 2002 ? kTooOld : kTooNew)}};
  }
  // The play's own time, stamped at its start as ListenBrainz has it: a relay's resend, or the
  // same play sent by another protocol, is recognised.
  record.listenedAt = *playedAt;
  auto stored = storeListen(tx, record);
  if (const auto* failure = std::get_if<ListenFailure>(&stored)) {
    switch (failure->step) {
      case ListenStep::kArtist:
      case ListenStep::kAlbumArtist:
        return failure->cause.withMessage("Failed to map artist: " + failure->name);
      case ListenStep::kAlbum:
        return failure->cause.withMessage("Failed to map album");
      default:
        return failure->cause.withMessage("Failed to map track");
    }
  }
  return KeyedListen{std::move(key), std::get<StoredListen>(std::move(stored))};
}

}  // namespace tunelark::ingest
