// Feeds arbitrary bytes to the reading of a zip archive: its directory and members' places
// (readArchiveLayout), then libzip's view of it checked against that, then every member read
// to its end under a small bound, as an import reads an uploaded archive.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imports/archive_layout.h"
#include "imports/import_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark;
  // Both read a file, as an upload is one: this process's own, written again for each input.
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("archive_layout_fuzz_" + std::to_string(::getpid()) + ".zip");
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);

  (void)imports::readArchiveLayout(file, "fuzz.zip");
  imports::ReadBudget budget(std::uint64_t{4} << 20);
  (void)imports::forEachMember(
      file, [](std::string_view) { return true; },
      [](imports::Member& member) -> Status {
        char buffer[4096];
        for (;;) {
          auto got = member.stream.read(buffer, sizeof buffer);
          if (!got) return got.error();
          if (*got == 0) return {};
        }
      },
      budget);
  return 0;
}
