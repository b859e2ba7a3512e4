// Helpers the fuzz targets share to turn one input into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tunelark::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first `count - 1` NUL bytes into `count` fields; missing fields are
// empty, and NUL bytes after the last cut stay in the last field.
inline std::vector<std::string> splitFields(std::string_view input, std::size_t count) {
  std::vector<std::string> fields(count);
  std::size_t field = 0;
  for (char c : input) {
    if (c == '\0' && field + 1 < count) {
      ++field;
    } else {
      fields[field].push_back(c);
    }
  }
  return fields;
}

// Aborts with a message, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace tunelark::fuzz
