// Feeds arbitrary bytes to the .env parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tunelark::app::parseDotenv(text);
  return 0;
}
