// Small pieces shared by the catalogue's artist, album and track code. Pure functions.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunelark::catalogue::detail {

// How the statements bind a given name or identifier: cut to what its column holds (512
// characters for names, 255 for MusicBrainz and Spotify ids, as the migrations define them).
// LEFT counts characters, so a cut never splits one; and since every look-up cuts the given
// value the same way, a name too long to store whole still matches the row it created, and
// its listen is stored instead of refused with "Data too long".
inline constexpr const char* kStoredName = "LEFT(?, 512)";
inline constexpr const char* kStoredId = "LEFT(?, 255)";
// An image address that its column (1024 characters) cannot hold is useless cut, so none is
// stored. Binds the address twice.
inline constexpr const char* kStoredImage = "IF(CHAR_LENGTH(?) > 1024, '', ?)";

// `each` `count` times, separated by commas: the placeholders of a multi-row statement.
inline std::string placeholders(size_t count, std::string_view each) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += each;
  }
  return text;
}

// The list without repeats, first occurrences in their order. Link tables key on the pair,
// so a UUID named twice (one artist credited twice by a source) must be linked once.
inline std::vector<std::string> distinctInOrder(std::span<const std::string> values) {
  std::vector<std::string> distinct;
  distinct.reserve(values.size());
  for (const auto& value : values) {
    if (std::find(distinct.begin(), distinct.end(), value) == distinct.end()) {
      distinct.push_back(value);
    }
  }
  return distinct;
}

}  // namespace tunelark::catalogue::detail
