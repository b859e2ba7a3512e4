#include "protocols/listenbrainz_submit.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

namespace tunelark::protocols {
namespace json = boost::json;
namespace {

constexpr size_t kMaxTags = 50;
constexpr size_t kMaxTagLength = 64;
constexpr std::string_view kSpotifyTrackPrefix = "https://open.spotify.com/track/";

bool holdsNul(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return value.get_string().find('\0') != json::string::npos;
    case json::kind::array:
      for (const auto& entry : value.get_array()) {
        if (holdsNul(entry)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& [key, entry] : value.get_object()) {
        if (key.find('\0') != json::string_view::npos || holdsNul(entry)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return std::string(text.substr(begin, end - begin + 1));
}

// A whole number: a JSON integer, or a double without fraction (some clients send 215.0).
// One beyond 64 bits (an unsigned integer, a large double) is held at the nearest 64-bit
// value, so that it is refused by the limit it passes and no arithmetic on it overflows.
std::optional<std::int64_t> wholeNumber(const json::value& value) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    if (value.get_uint64() > static_cast<std::uint64_t>(kMax)) return kMax;
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    double number = value.get_double();
    if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
    // Both are below 2^63 in magnitude, where a double converts exactly.
    if (number >= 9.2e18) return kMax;
    if (number <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

using Failure = std::optional<SubmissionError>;

Failure fail(std::string text) { return SubmissionError{std::move(text)}; }

// A required name of track_metadata: a string that is not blank once trimmed.
Failure requiredName(const json::object& metadata, std::string_view key, std::string& out) {
  const json::value* value = metadata.if_contains(key);
  if (value == nullptr || value->is_null()) {
    return fail(fmt::format("JSON document does not contain required track_metadata.{}.", key));
  }
  if (!value->is_string()) {
    return fail(fmt::format("track_metadata.{} must be a single string.", key));
  }
  out = trimmed(value->get_string());
  if (out.empty()) {
    return fail(fmt::format("JSON document does not contain required track_metadata.{}.", key));
  }
  return std::nullopt;
}

// An optional MBID of additional_info: dropped when null or empty, else it must be a UUID.
Failure optionalMbid(json::object& info, std::string_view key, std::string& out) {
  json::value* value = info.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_null() || (value->is_string() && value->get_string().empty())) {
    info.erase(key);
    return std::nullopt;
  }
  if (!value->is_string() || !isUuid(value->get_string())) {
    return fail(fmt::format("track_metadata.additional_info.{} must be a valid UUID.", key));
  }
  out = std::string(value->get_string());
  return std::nullopt;
}

// A list of MBIDs: null and empty entries dropped, every other one a UUID.
Failure mbidList(json::object& info, std::string_view key, std::vector<std::string>& out) {
  json::value* value = info.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) {
    info.erase(key);
    return std::nullopt;
  }
  std::string invalid =
      fmt::format("track_metadata.additional_info.{} must be a list of valid UUIDs.", key);
  if (!value->is_array()) return fail(invalid);
  json::array kept;
  for (const auto& entry : value->get_array()) {
    if (entry.is_null() || (entry.is_string() && entry.get_string().empty())) continue;
    if (!entry.is_string() || !isUuid(entry.get_string())) return fail(invalid);
    out.emplace_back(entry.get_string());
    kept.push_back(entry);
  }
  *value = std::move(kept);
  return std::nullopt;
}

Failure checkDuration(json::object& info, SubmittedListen& listen) {
  json::value* seconds = info.if_contains("duration");
  json::value* millis = info.if_contains("duration_ms");
  if (seconds != nullptr && seconds->is_null()) {
    info.erase("duration");
    seconds = nullptr;
    millis = info.if_contains("duration_ms");
  }
  if (millis != nullptr && millis->is_null()) {
    info.erase("duration_ms");
    millis = nullptr;
    seconds = info.if_contains("duration");
  }
  if (seconds != nullptr && millis != nullptr) {
    return fail("JSON document should not contain both duration and duration_ms.");
  }
  if (seconds != nullptr) {
    auto value = wholeNumber(*seconds);
    if (!value || *value <= 0) {
      return fail("Value for duration is invalid, should be a positive integer.");
    }
    if (*value > kLongestDuration) {
      return fail(fmt::format("Value for duration is too large, max permitted value is {} seconds.",
                              kLongestDuration));
    }
    listen.durationMs = *value * 1000;
  }
  if (millis != nullptr) {
    auto value = wholeNumber(*millis);
    if (!value || *value <= 0) {
      return fail("Value for duration_ms is invalid, should be a positive integer.");
    }
    if (*value > kLongestDuration * 1000) {
      return fail(fmt::format("Value for duration_ms is too large, max permitted value is {} ms.",
                              kLongestDuration * 1000));
    }
    listen.durationMs = *value;
  }
  return std::nullopt;
}

Failure checkTags(const json::object& info) {
  const json::value* tags = info.if_contains("tags");
  if (tags == nullptr || tags->is_null()) return std::nullopt;
  if (!tags->is_array()) return fail("track_metadata.additional_info.tags must be a list.");
  if (tags->get_array().size() > kMaxTags) {
    return fail(fmt::format(
        "JSON document may not contain more than {} items in track_metadata.additional_info.tags.",
        kMaxTags));
  }
  for (const auto& tag : tags->get_array()) {
    if (!tag.is_string()) return fail("track_metadata.additional_info.tags must be a list.");
    if (tag.get_string().size() > kMaxTagLength) {
      return fail(fmt::format(
          "JSON document may not contain track_metadata.additional_info.tags longer than {} "
          "characters.",
          kMaxTagLength));
    }
  }
  return std::nullopt;
}

std::string textOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

Failure checkAdditionalInfo(json::object& info, SubmittedListen& listen) {
  if (auto failure = checkTags(info)) return failure;
  if (auto failure = checkDuration(info, listen)) return failure;
  for (std::string_view key : {"release_group_mbid", "track_mbid"}) {
    std::string ignored;
    if (auto failure = optionalMbid(info, key, ignored)) return failure;
  }
  if (auto failure = optionalMbid(info, "recording_mbid", listen.recordingMbid)) return failure;
  if (auto failure = optionalMbid(info, "release_mbid", listen.releaseMbid)) return failure;
  if (auto failure = mbidList(info, "artist_mbids", listen.artistMbids)) return failure;
  std::vector<std::string> works;
  if (auto failure = mbidList(info, "work_mbids", works)) return failure;

  if (const json::value* names = info.if_contains("artist_names");
      names != nullptr && names->is_array()) {
    std::vector<std::string> artists;
    for (const auto& name : names->get_array()) {
      if (!name.is_string()) {
        artists.clear();
        break;
      }
      std::string artist = trimmed(name.get_string());
      if (!artist.empty()) artists.push_back(std::move(artist));
    }
    if (!artists.empty()) listen.artistNames = std::move(artists);
  }
  std::string spotify = textOf(info, "spotify_id");
  if (spotify.starts_with(kSpotifyTrackPrefix)) {
    spotify.erase(0, kSpotifyTrackPrefix.size());
    spotify.erase(std::min(spotify.find_first_of("?#/"), spotify.size()));
    listen.spotifyId = spotify;
  }
  std::string client = textOf(info, "submission_client");
  if (client.empty()) client = textOf(info, "media_player");
  std::string version = textOf(info, "submission_client_version");
  if (!client.empty() && !version.empty()) client += " " + version;
  listen.client = client;
  return std::nullopt;
}

Failure checkListen(const json::value& item, ListenType type, std::int64_t now,
                    SubmittedListen& listen) {
  if (!item.is_object()) return fail("Invalid JSON document submitted.");
  const json::object& object = item.get_object();
  for (const auto& [key, value] : object) {
    if (type == ListenType::kPlayingNow) {
      if (key == "listened_at") {
        return fail("JSON document should not contain listened_at while submitting playing_now.");
      }
      if (key != "track_metadata") {
        return fail("JSON document may only contain track_metadata as top level key.");
      }
    } else if (key != "listened_at" && key != "track_metadata") {
      return fail("JSON document may only contain listened_at and track_metadata top level keys.");
    }
  }
  if (type != ListenType::kPlayingNow) {
    const json::value* at = object.if_contains("listened_at");
    if (at == nullptr || at->is_null()) {
      return fail("JSON document must contain the key listened_at at the top level.");
    }
    if (!at->is_int64() && !at->is_uint64()) {
      return fail("JSON document must contain an integer value for listened_at.");
    }
    auto seconds = wholeNumber(*at);
    if (!seconds || *seconds < kEarliestListen) {
      return fail(fmt::format(
          "Value for key listened_at is too low. listened_at timestamp should be greater than {} "
          "(2002-10-01 00:00:00 UTC).",
          kEarliestListen));
    }
    if (*seconds >= now + kLatestListenAhead) {
      return fail(
          "Value for key listened_at is too high. listened_at timestamp should be less than the "
          "current time plus one hour.");
    }
    listen.listenedAt = *seconds;
  }

  const json::value* metadataValue = object.if_contains("track_metadata");
  if (metadataValue == nullptr || metadataValue->is_null()) {
    return fail("JSON document must contain the key track_metadata at the top level.");
  }
  if (!metadataValue->is_object()) return fail("track_metadata must be a JSON object.");
  json::object metadata = metadataValue->get_object();
  if (auto failure = requiredName(metadata, "artist_name", listen.artistName)) return failure;
  if (auto failure = requiredName(metadata, "track_name", listen.trackName)) return failure;
  metadata["artist_name"] = listen.artistName;
  metadata["track_name"] = listen.trackName;
  if (json::value* release = metadata.if_contains("release_name"); release != nullptr) {
    if (release->is_null()) {
      metadata.erase("release_name");
    } else if (!release->is_string()) {
      return fail("track_metadata.release_name must be a single string.");
    } else {
      listen.releaseName = trimmed(release->get_string());
      if (listen.releaseName.empty()) {
        metadata.erase("release_name");
      } else {
        *release = listen.releaseName;
      }
    }
  }
  json::object info;
  if (json::value* given = metadata.if_contains("additional_info");
      given != nullptr && !given->is_null()) {
    if (!given->is_object()) return fail("track_metadata.additional_info must be a JSON object.");
    info = given->get_object();
  }
  if (auto failure = checkAdditionalInfo(info, listen)) return failure;
  metadata["additional_info"] = std::move(info);
  if (listen.artistNames.empty()) listen.artistNames = {listen.artistName};
  listen.trackMetadata = std::move(metadata);
  return std::nullopt;
}

}  // namespace

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::variant<Submission, SubmissionError> decodeSubmission(
    std::string_view body, std::chrono::system_clock::time_point now) {
  if (body.size() > kMaxSubmissionBytes) {
    return SubmissionError{
        fmt::format("JSON document is too large. In aggregate, listens may not be larger than {} "
                    "characters.",
                    kMaxSubmissionBytes)};
  }
  boost::system::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec) return SubmissionError{"Cannot parse JSON document: " + ec.message()};
  if (!document.is_object()) return SubmissionError{"Invalid JSON document submitted."};
  if (holdsNul(document)) {
    return SubmissionError{"JSON document may not contain the NUL character \\u0000."};
  }
  const json::object& top = document.get_object();

  Submission submission;
  const json::value* type = top.if_contains("listen_type");
  if (type == nullptr) {
    return SubmissionError{"JSON document must contain the key listen_type at the top level."};
  }
  if (type->is_string() && type->get_string() == "single") {
    submission.type = ListenType::kSingle;
  } else if (type->is_string() && type->get_string() == "playing_now") {
    submission.type = ListenType::kPlayingNow;
  } else if (type->is_string() && type->get_string() == "import") {
    submission.type = ListenType::kImport;
  } else {
    return SubmissionError{
        "JSON document must contain the key listen_type with one of the values single, "
        "playing_now or import."};
  }
  const json::value* payload = top.if_contains("payload");
  if (payload == nullptr) {
    return SubmissionError{"JSON document must contain the key payload at the top level."};
  }
  if (!payload->is_array()) {
    return SubmissionError{"The payload in the JSON document should be a list of listens."};
  }
  const json::array& items = payload->get_array();
  if (items.empty()) return SubmissionError{"JSON document does not contain any listens."};
  if (items.size() > kMaxListensPerRequest) {
    return SubmissionError{
        fmt::format("Too many listens. You may not submit more than {} listens at once.",
                    kMaxListensPerRequest)};
  }
  if (body.size() > items.size() * kMaxListenBytes) {
    return SubmissionError{
        fmt::format("JSON document is too large. In aggregate, listens may not be larger than {} "
                    "characters.",
                    items.size() * kMaxListenBytes)};
  }
  if (submission.type != ListenType::kImport && items.size() > 1) {
    return SubmissionError{
        fmt::format("JSON document contains more than one listen for listen_type {}.",
                    submission.type == ListenType::kSingle ? "single" : "playing_now")};
  }
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  submission.listens.reserve(items.size());
  for (const auto& item : items) {
    SubmittedListen listen;
    if (auto failure = checkListen(item, submission.type, nowSeconds, listen)) return *failure;
    submission.listens.push_back(std::move(listen));
  }
  return submission;
}

}  // namespace tunelark::protocols
