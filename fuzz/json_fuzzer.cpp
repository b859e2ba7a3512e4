// Feeds arbitrary bytes to the request-body decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = tunelark::http::decodeJson(body);
  if (decoded.ok()) {
    std::string text;
    std::int64_t integer = 0;
    double number = 0;
    bool flag = false;
    tunelark::http::RecordReader reader(*decoded);
    reader.text("username", text).integer("length", integer).number("n", number).boolean("b", flag);
    (void)tunelark::http::encodeJson(*decoded);
  }
  return 0;
}
