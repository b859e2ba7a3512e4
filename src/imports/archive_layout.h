// Where the members of a zip archive lie in its file, read from the archive's own directory
// before libzip sees it, so that an archive built to unpack the same bytes many times over
// (members that share or overlap their data: a zip bomb) is refused before anything of it is
// unpacked, and libzip never loads a directory larger than an import needs.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tunelark::imports {

// No export holds more; each member costs libzip memory and the import a look at its head.
inline constexpr std::uint64_t kMaxArchiveMembers = 10'000;
inline constexpr std::uint64_t kMaxArchiveDirectoryBytes = std::uint64_t{16} << 20;

struct ArchiveMember {
  std::string name;  // as stored, undecoded
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t headerOffset = 0;  // of its local header
  std::uint64_t dataEnd = 0;       // one past its packed data
};

// The members of the zip archive `file`, in the directory's order, each lying in bytes of its
// own before the directory. Errors (kImportRefused, `shown` being the file's name):
//   "<shown>: refused: the archive holds more than 10000 members"
//   "<shown>: refused: the archive's directory is larger than 16 MiB"
//   "<shown>: refused: two members of the archive are the same data"
//   "<shown>: refused: members of the archive overlap"
// and "<shown>: not a readable zip archive" for a file whose directory cannot be read, or that
// has more than one end of directory where libzip looks for it (it might take another one).
Result<std::vector<ArchiveMember>> readArchiveLayout(const std::filesystem::path& file,
                                                     std::string_view shown);

}  // namespace tunelark::imports
