#include "ingest/listen_bounds.h"

namespace tunelark::ingest {

std::string cutName(std::string_view name) {
  size_t characters = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // A continuation byte (10xxxxxx) belongs to the character before it.
    bool starts = (static_cast<unsigned char>(name[i]) & 0xC0) != 0x80;
    if (starts && ++characters > kLongestName) return std::string(name.substr(0, i));
  }
  return std::string(name);
}

}  // namespace tunelark::ingest
