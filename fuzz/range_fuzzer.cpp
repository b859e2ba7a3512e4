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
    // A text of the IMF-fixdate's shape names exactly the date read (the weekday's
    // name aside, and a leap second, which Unix time counts as the next).
    std::string_view shape = "___, 00 ___ 0000 00:00:00 GMT";
    bool imf = header.size() == shape.size() && header.substr(23, 2) != "60";
    for (std::size_t at = 0; imf && at < shape.size(); ++at) {
      imf = shape[at] == '_' ||
            (shape[at] == '0' ? header[at] >= '0' && header[at] <= '9' : header[at] == shape[at]);
    }
    if (imf && header.substr(3) != std::string_view(written).substr(3)) {
      fail("date read as another", header);
    }
  }
  return 0;
}
