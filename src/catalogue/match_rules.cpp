#include "catalogue/match_rules.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace tunelark::catalogue {
namespace {

// A UUID's text in the order of the bytes that UUID_TO_BIN(x, true) stores (time-high,
// time-mid, time-low, then the rest), so that comparing two of them compares the stored keys.
std::string storedKeyOrder(std::string_view uuid) {
  if (uuid.size() != 36) return std::string(uuid);
  std::string key;
  key.reserve(32);
  for (auto [from, count] :
       std::array<std::pair<size_t, size_t>, 5>{{{14, 4}, {9, 4}, {0, 8}, {19, 4}, {24, 12}}}) {
    key.append(uuid.substr(from, count));
  }
  return key;
}

// The first `count` characters of UTF-8 text, as LEFT cuts it.
std::string_view leftChars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return text.substr(0, i);
    }
  }
  return text;
}

// The longest name a name column holds, in characters.
constexpr size_t kStoredNameChars = 512;

bool written(RowKind kind, MatchField field, std::string_view stored, std::string_view given) {
  if (given.empty()) return false;
  return replacesOnMatch(kind, field) ? stored != given : stored.empty();
}

}  // namespace

std::optional<IdLookup> idLookup(std::string_view mbid, std::string_view spotifyId) {
  if (!mbid.empty()) return IdLookup{IdColumn::kMbid, mbid};
  if (!spotifyId.empty()) return IdLookup{IdColumn::kSpotifyId, spotifyId};
  return std::nullopt;
}

bool takenBefore(const Candidate& a, const Candidate& b) {
  auto rank = [](const Candidate& c) { return std::tuple(c.byName, !c.exactName, c.nameVariant); };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return storedKeyOrder(a.uuid) < storedKeyOrder(b.uuid);
}

std::optional<size_t> chooseCandidate(std::span<const Candidate> candidates) {
  std::optional<size_t> best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!best || takenBefore(candidates[i], candidates[*best])) best = i;
  }
  return best;
}

bool sameStoredName(std::string_view stored, std::string_view name) {
  // The binary collation pads with spaces: trailing ones tell no names apart.
  auto padded = [](std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
  };
  return padded(stored) == padded(leftChars(name, kStoredNameChars));
}

bool replacesOnMatch(RowKind kind, MatchField field) {
  return kind != RowKind::kArtist && field != MatchField::kImg;
}

std::vector<MatchField> writtenOnMatch(RowKind kind, const MatchValues& stored,
                                       const MatchValues& given) {
  std::vector<MatchField> fields;
  for (auto [field, storedValue, givenValue] :
       {std::tuple{MatchField::kMbid, stored.mbid, given.mbid},
        std::tuple{MatchField::kSpotifyId, stored.spotifyId, given.spotifyId},
        std::tuple{MatchField::kImg, stored.img, given.img}}) {
    if (field == MatchField::kImg && kind == RowKind::kTrack) continue;
    if (written(kind, field, storedValue, givenValue)) fields.push_back(field);
  }
  return fields;
}

bool linksAGivenArtist(std::string_view linkedArtist, std::span<const std::string> givenArtists) {
  return std::find(givenArtists.begin(), givenArtists.end(), linkedArtist) != givenArtists.end();
}

}  // namespace tunelark::catalogue
