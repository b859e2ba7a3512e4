#include "imports/archive_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include <fmt/format.h>

namespace tunelark::imports {
namespace {

constexpr std::string_view kEndMagic("PK\x05\x06", 4);
constexpr std::string_view kEnd64LocatorMagic("PK\x06\x07", 4);
constexpr std::string_view kEnd64Magic("PK\x06\x06", 4);
constexpr std::string_view kCentralMagic("PK\x01\x02", 4);
constexpr std::string_view kLocalMagic("PK\x03\x04", 4);
constexpr size_t kEndBytes = 22;
constexpr size_t kLocatorBytes = 20;
constexpr size_t kEnd64Bytes = 56;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
// libzip looks for the end of the directory in this many bytes at the file's end: the longest
// comment, the end record and the ZIP64 locator before it.
constexpr size_t kTailBytes = 65535 + kEndBytes + kLocatorBytes;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

std::uint64_t little(std::string_view bytes, size_t at, size_t width) {
  std::uint64_t value = 0;
  for (size_t i = width; i > 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}
std::uint16_t le16(std::string_view bytes, size_t at) {
  return static_cast<std::uint16_t>(little(bytes, at, 2));
}
std::uint32_t le32(std::string_view bytes, size_t at) {
  return static_cast<std::uint32_t>(little(bytes, at, 4));
}
std::uint64_t le64(std::string_view bytes, size_t at) { return little(bytes, at, 8); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ && ::fseeko(file_.get(), 0, SEEK_END) == 0) {
      const off_t end = ::ftello(file_.get());
      if (end >= 0) size_ = static_cast<std::uint64_t>(end);
    }
  }
  bool opened() const { return file_ != nullptr; }
  std::uint64_t size() const { return size_; }

  // Moves to `offset`; false when it lies past the file's end.
  bool seek(std::uint64_t offset) {
    return offset <= size_ && ::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) == 0;
  }
  // The next `count` bytes into `bytes`; false when the file ends before.
  bool next(size_t count, std::string& bytes) {
    bytes.resize(count);
    return std::fread(bytes.data(), 1, count, file_.get()) == count;
  }
  bool readAt(std::uint64_t offset, size_t count, std::string& bytes) {
    return seek(offset) && next(count, bytes);
  }

 private:
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t size_ = 0;
};

// Where the directory lies, from its end record (and the ZIP64 one it points at).
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the records after the directory begin
};

Error unreadable(std::string_view shown) {
  return Error{fmt::format("{}: not a readable zip archive", shown)};
}
Error refused(std::string_view shown, std::string_view why) {
  return Error{fmt::format("{}: refused: {}", shown, why), ErrorKind::kImportRefused};
}

// The end record libzip would take, and only when it could take no other: every signature in
// the bytes it searches that it might accept (a single disk, or a ZIP64 locator before it) is
// counted, since a second one could give libzip another directory than the one checked here.
Result<Directory> findDirectory(ArchiveFile& file, std::string_view shown) {
  const std::uint64_t tailStart = file.size() - std::min<std::uint64_t>(file.size(), kTailBytes);
  std::string tail;
  if (!file.readAt(tailStart, static_cast<size_t>(file.size() - tailStart), tail)) {
    return unreadable(shown);
  }
  std::optional<size_t> found;
  for (size_t at = 0; at + kEndBytes <= tail.size(); ++at) {
    if (tail.compare(at, 4, kEndMagic) != 0) continue;
    const bool zip64 =
        at >= kLocatorBytes && tail.compare(at - kLocatorBytes, 4, kEnd64LocatorMagic) == 0;
    const bool oneDisk = le16(tail, at + 4) == 0 && le16(tail, at + 6) == 0;
    if (!zip64 && !oneDisk) continue;
    if (found) return unreadable(shown);
    found = at;
  }
  if (!found) return unreadable(shown);
  const size_t at = *found;
  if (at + kEndBytes + le16(tail, at + 20) > tail.size()) return unreadable(shown);
  if (le16(tail, at + 8) != le16(tail, at + 10)) return unreadable(shown);
  Directory directory{le16(tail, at + 10), le32(tail, at + 12), le32(tail, at + 16),
                      tailStart + at};
  if (at >= kLocatorBytes && tail.compare(at - kLocatorBytes, 4, kEnd64LocatorMagic) == 0) {
    const size_t locator = at - kLocatorBytes;
    const std::uint64_t locatorOffset = tailStart + locator;
    const std::uint64_t recordOffset = le64(tail, locator + 8);
    std::string record;
    if (le32(tail, locator + 4) != 0 || le32(tail, locator + 16) > 1 ||
        locatorOffset < kEnd64Bytes || recordOffset > locatorOffset - kEnd64Bytes ||
        !file.readAt(recordOffset, kEnd64Bytes, record) || record.compare(0, 4, kEnd64Magic) != 0 ||
        le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32)) {
      return unreadable(shown);
    }
    // The short record's values are either the ZIP64 ones or marked as found there.
    const Directory wide{le64(record, 32), le64(record, 40), le64(record, 48), recordOffset};
    if ((directory.entries != kMax16 && directory.entries != wide.entries) ||
        (directory.size != kMax32 && directory.size != wide.size) ||
        (directory.offset != kMax32 && directory.offset != wide.offset)) {
      return unreadable(shown);
    }
    directory = wide;
  }
  if (directory.entries > kMaxArchiveMembers) {
    return refused(shown,
                   fmt::format("the archive holds more than {} members", kMaxArchiveMembers));
  }
  if (directory.size > kMaxArchiveDirectoryBytes) {
    return refused(shown, fmt::format("the archive's directory is larger than {} MiB",
                                      kMaxArchiveDirectoryBytes >> 20));
  }
  if (directory.offset > directory.end || directory.size > directory.end - directory.offset) {
    return unreadable(shown);
  }
  return directory;
}

// Takes the values that the entry marks as kept in its ZIP64 extra field from there, in the
// field's order; false when a marked value is missing.
bool readZip64Values(std::string_view extra, ArchiveMember& member) {
  std::uint64_t* marked[3] = {member.size == kMax32 ? &member.size : nullptr,
                              member.packedSize == kMax32 ? &member.packedSize : nullptr,
                              member.headerOffset == kMax32 ? &member.headerOffset : nullptr};
  if (std::all_of(std::begin(marked), std::end(marked), [](auto* value) { return !value; })) {
    return true;
  }
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra, 0);
    const size_t length = le16(extra, 2);
    if (length > extra.size() - 4) return false;
    if (id == kZip64ExtraId) {
      std::string_view values = extra.substr(4, length);
      for (std::uint64_t* value : marked) {
        if (value == nullptr) continue;
        if (values.size() < 8) return false;
        *value = le64(values, 0);
        values.remove_prefix(8);
      }
      return true;
    }
    extra.remove_prefix(4 + length);
  }
  return false;
}

}  // namespace

Result<std::vector<ArchiveMember>> readArchiveLayout(const std::filesystem::path& path,
                                                     std::string_view shown) {
  ArchiveFile file(path);
  if (!file.opened()) return unreadable(shown);
  auto directory = findDirectory(file, shown);
  if (!directory) return directory.error();

  std::vector<ArchiveMember> members;
  members.reserve(static_cast<size_t>(directory->entries));
  if (!file.seek(directory->offset)) return unreadable(shown);
  std::uint64_t left = directory->size;
  std::string fixed;
  std::string variable;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    if (left < kCentralBytes || !file.next(kCentralBytes, fixed) ||
        fixed.compare(0, 4, kCentralMagic) != 0) {
      return unreadable(shown);
    }
    const size_t nameBytes = le16(fixed, 28);
    const size_t extraBytes = le16(fixed, 30);
    const size_t commentBytes = le16(fixed, 32);
    const size_t variableBytes = nameBytes + extraBytes + commentBytes;
    left -= kCentralBytes;
    if (left < variableBytes || !file.next(variableBytes, variable)) return unreadable(shown);
    left -= variableBytes;
    ArchiveMember member;
    member.method = le16(fixed, 10);
    member.crc = le32(fixed, 16);
    member.packedSize = le32(fixed, 20);
    member.size = le32(fixed, 24);
    member.headerOffset = le32(fixed, 42);
    member.name = variable.substr(0, nameBytes);
    if (!readZip64Values(std::string_view(variable).substr(nameBytes, extraBytes), member)) {
      return unreadable(shown);
    }
    members.push_back(std::move(member));
  }
  if (left != 0) return unreadable(shown);

  std::string header;
  for (ArchiveMember& member : members) {
    if (!file.readAt(member.headerOffset, kLocalBytes, header) ||
        header.compare(0, 4, kLocalMagic) != 0) {
      return unreadable(shown);
    }
    const std::uint64_t dataStart =
        member.headerOffset + kLocalBytes + le16(header, 26) + le16(header, 28);
    if (member.packedSize > std::numeric_limits<std::uint64_t>::max() - dataStart) {
      return unreadable(shown);
    }
    member.dataEnd = dataStart + member.packedSize;
    // A member's data that runs into the directory overlaps it as it would another member.
    if (member.dataEnd > directory->offset) return refused(shown, "members of the archive overlap");
  }

  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return members[a].headerOffset < members[b].headerOffset; });
  // Sorted by where they begin, two members overlap only if some member overlaps the next.
  for (size_t i = 1; i < order.size(); ++i) {
    const ArchiveMember& before = members[order[i - 1]];
    const ArchiveMember& after = members[order[i]];
    if (before.headerOffset == after.headerOffset) {
      return refused(shown, "two members of the archive are the same data");
    }
    if (before.dataEnd > after.headerOffset)
      return refused(shown, "members of the archive overlap");
  }
  return members;
}

}  // namespace tunelark::imports
