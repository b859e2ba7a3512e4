// Feeds arbitrary Range headers and HTTP dates to the file server's readers. The first eight
// bytes are the file's size (its low 16 bits only, unless the fourth byte is odd, so that most
// sizes are small and ranges land inside them); the rest is the header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/file_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark::http;
  using tunelark::fuzz::fail;
  if (size < 8) return 0;
  std::uint64_t fileSize = 0;
  std::memcpy(&fileSize, data, 8);
  if ((data[3] & 1) == 0) fileSize &= 0xFFFF;
  std::string_view header = tunelark::fuzz::asText(data + 8, size - 8);

  ByteRange range;
  switch (parseRange(header, fileSize, range)) {
    case RangeOutcome::kPartial:
      if (range.length == 0 || range.start >= fileSize || range.length > fileSize - range.start) {
        fail("range outside the file", header);
      }
      break;
    case RangeOutcome::kUnsatisfiable:
    case RangeOutcome::kWholeFile:
      break;
  }

  if (auto date = parseHttpDate(header)) {
    if (*date < 0) fail("date before 1970", header);
    std::string written = formatHttpDate(*date);
    if (parseHttpDate(written) != date) fail("date round trip", written);
  }
  return 0;
}
