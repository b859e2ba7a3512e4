// Small pieces shared by the catalogue's artist, album and track code. Pure functions.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace tunelark::catalogue::detail {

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
