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
    // An IMF-fixdate with digits where they belong names exactly the date read (the weekday's
    // name aside, and a leap second, which Unix time counts as the next).
    bool digits = header.size() == 29 && header[3] == ',' && header.substr(23, 2) != "60";
    for (std::size_t at : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24}) {
      digits = digits && header[at] >= '0' && header[at] <= '9';
    }
    if (digits && header.substr(3) != std::string_view(written).substr(3)) {
      fail("date read as another", header);
    }
  }
  return 0;
}
