// Feeds arbitrary bytes to each import format's reader, as one plain member. The first byte
// picks the format; the rest is the file. Read in small pieces, so that lines and JSON cross
// the reads' edges.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "imports/entry_readers.h"
#include "imports/import_files.h"

namespace {

using namespace tunelark;

class BytesStream final : public imports::MemberStream {
 public:
  explicit BytesStream(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min({size, bytes_.size(), size_t{4093}});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

constexpr imports::Format kFormats[] = {imports::Format::kListenBrainz, imports::Format::kSpotify,
                                        imports::Format::kLastfmCsv, imports::Format::kScrobblerLog,
                                        imports::Format::kTunelark};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& reader = imports::readerFor(kFormats[data[0] % std::size(kFormats)]);
  std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)reader.recognises(file.substr(0, 512));
  (void)reader.countEntries(file);

  BytesStream stream(file);
  imports::Member member{"fuzz", stream, false};
  std::set<std::string, std::less<>> texts;
  imports::ReadContext context;
  context.userUuid = "00000000-0000-0000-0000-000000000000";
  context.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  context.texts = &texts;
  (void)reader.read(member, context, [](imports::ImportEntry&&) { return Status{}; });
  return 0;
}
