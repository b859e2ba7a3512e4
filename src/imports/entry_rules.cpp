#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "imports/entry_readers.h"

namespace tunelark::imports {

const FormatReader& readerFor(Format format) {
  switch (format) {
    case Format::kListenBrainz:
      return listenBrainzReader();
    case Format::kSpotify:
      return spotifyReader();
    case Format::kLastfmCsv:
      return lastfmCsvReader();
    case Format::kScrobblerLog:
      return scrobblerLogReader();
    case Format::kTunelark:
      return tunelarkReader();
  }
  return listenBrainzReader();
}

namespace entry_rules {

std::optional<std::chrono::system_clock::time_point> listenTime(
    std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  if (at < std::chrono::system_clock::time_point(std::chrono::seconds(kEarliestListen)) ||
      at > now + std::chrono::hours(1)) {
    return std::nullopt;
  }
  return at;
}

std::optional<std::chrono::system_clock::time_point> listenTime(
    std::int64_t seconds, std::chrono::system_clock::time_point now) {
  // Past any plausible time (2242), and before the clock's nanoseconds overflow (2262).
  if (seconds < kEarliestListen || seconds > (std::int64_t{1} << 33)) return std::nullopt;
  return listenTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), now);
}

std::string mbidOrEmpty(std::string_view text) {
  if (text.size() != 36) return {};
  std::string id(text);
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
    id[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
  }
  return id;
}

std::string spotifyIdOf(std::string_view text) {
  // "https://open.spotify.com/track/ID?si=…", "spotify:track:ID", or the id itself.
  if (auto slash = text.find_last_of("/:"); slash != std::string_view::npos) {
    text.remove_prefix(slash + 1);
  }
  if (auto query = text.find('?'); query != std::string_view::npos) text = text.substr(0, query);
  if (text.empty() || text.size() > 64) return {};
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  }
  return std::string(text);
}

char firstByte(std::string_view text) {
  // A byte-order mark is not content.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto first = std::find_if(text.begin(), text.end(),
                            [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  return first == text.end() ? '\0' : *first;
}

std::uint64_t countLines(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

std::uint64_t countOccurrences(std::string_view text, std::string_view what) {
  std::uint64_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

namespace {

bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past the last plane.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string_view missingName(const ingest::ListenRecord& record) {
  bool utf8 = isUtf8(record.track) && isUtf8(record.album);
  for (const auto& artist : record.artists) utf8 = utf8 && isUtf8(artist.name);
  if (record.albumArtists) {
    for (const auto& artist : *record.albumArtists) utf8 = utf8 && isUtf8(artist.name);
  }
  if (!utf8) return kNotUtf8;
  if (record.artists.empty() ||
      std::all_of(record.artists.begin(), record.artists.end(),
                  [](const ingest::ListenArtist& artist) { return artist.name.empty(); })) {
    return kNoArtist;
  }
  if (record.track.empty()) return kNoTrack;
  return {};
}

Status readJsonArray(Member& member, MemberStream& stream, const ItemReader& readItem,
                     const EntrySink& sink) {
  ArrayElementReader elements(stream);
  std::string element;
  bool tooLong = false;
  for (;;) {
    auto next = elements.next(element, tooLong);
    if (!next) return memberError(member.name, next.error());
    if (!*next) return {};
    ImportEntry entry;
    entry.number = elements.index();
    if (tooLong) {
      entry.skipped = kEntryTooLong;
    } else {
      boost::system::error_code failed;
      boost::json::value item = boost::json::parse(element, failed);
      if (failed) {
        entry.skipped = kBadJson;
      } else {
        readItem(item, entry);
      }
    }
    if (Status sunk = sink(std::move(entry)); !sunk) return sunk;
  }
}

}  // namespace entry_rules
}  // namespace tunelark::imports
