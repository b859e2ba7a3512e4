#include "imports/import_files.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "imports/archive_layout.h"

namespace tunelark::imports {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;

Error packedTooTightly(std::string_view member) {
  return Error{fmt::format("{}: refused: it unpacks to more than {} times its packed size", member,
                           kMaxPackingRatio),
               ErrorKind::kImportRefused};
}

// The most a member packed into `packedSize` bytes may unpack to.
std::uint64_t unpackedBound(std::uint64_t packedSize) {
  if (packedSize > std::numeric_limits<std::uint64_t>::max() / kMaxPackingRatio) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::max(kRatioFreeBytes, packedSize * kMaxPackingRatio);
}

// Whether libzip reads the directory that readArchiveLayout checked: the same members, in the
// same order, with the same names, sizes and checksums.
bool sameMembers(zip_t* archive, const std::vector<ArchiveMember>& members) {
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(members.size())) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &stat) != 0) return false;
    const ArchiveMember& member = members[i];
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & kNeeded) != kNeeded || member.name != stat.name || stat.size != member.size ||
        stat.comp_size != member.packedSize || stat.crc != member.crc ||
        stat.comp_method != member.method) {
      return false;
    }
  }
  return true;
}

class PlainStream final : public MemberStream {
 public:
  PlainStream(std::FILE* file, std::string_view name, ReadBudget& budget)
      : file_(file), name_(name), budget_(budget) {}
  ~PlainStream() override { std::fclose(file_); }
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  Result<size_t> read(char* buffer, size_t size) override {
    if (Status go = budget_.beforeRead(); !go) return go.error();
    size_t got = std::fread(buffer, 1, size, file_);
    if (got == 0 && std::ferror(file_)) return Error{std::strerror(errno)};
    if (Status counted = budget_.counted(name_, got); !counted) return counted.error();
    return got;
  }

 private:
  std::FILE* file_;
  std::string_view name_;
  ReadBudget& budget_;
};

class ZipMemberStream final : public MemberStream {
 public:
  // `allowed`: the most bytes the member may unpack to.
  ZipMemberStream(zip_file_t* file, std::string_view name, std::uint64_t allowed,
                  ReadBudget& budget)
      : file_(file), name_(name), allowed_(allowed), budget_(budget) {}
  ~ZipMemberStream() override { zip_fclose(file_); }
  ZipMemberStream(const ZipMemberStream&) = delete;
  ZipMemberStream& operator=(const ZipMemberStream&) = delete;

  Result<size_t> read(char* buffer, size_t size) override {
    if (Status go = budget_.beforeRead(); !go) return go.error();
    zip_int64_t got = zip_fread(file_, buffer, size);
    if (got < 0) return Error{zip_error_strerror(zip_file_get_error(file_))};
    // The member's own sizes are only what it claims: what it gives is counted.
    given_ += static_cast<std::uint64_t>(got);
    if (given_ > allowed_) return packedTooTightly(name_);
    if (Status counted = budget_.counted(name_, static_cast<size_t>(got)); !counted) {
      return counted.error();
    }
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* file_;
  std::string_view name_;
  std::uint64_t allowed_;
  std::uint64_t given_ = 0;
  ReadBudget& budget_;
};

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

bool isDirectoryOrMeta(std::string_view path) {
  return path.empty() || path.back() == '/' || path.starts_with("__MACOSX/") ||
         path.find("/._") != std::string_view::npos || path.starts_with("._");
}

}  // namespace

Status ReadBudget::beforeRead() const {
  if (stopRequested_ && stopRequested_()) {
    return Error{"The import was stopped", ErrorKind::kImportStopped};
  }
  return {};
}

Status ReadBudget::counted(std::string_view member, size_t bytes) {
  read_ += bytes;
  if (read_ <= max_) return {};
  return Error{
      fmt::format("{}: refused: the import's files unpack to more than {} bytes", member, max_),
      ErrorKind::kImportRefused};
}

bool endsTheImport(const Error& error) {
  return error.kind == ErrorKind::kImportRefused || error.kind == ErrorKind::kImportStopped;
}

Error memberError(std::string_view member, const Error& error) {
  if (endsTheImport(error)) return error;
  return error.withMessage(fmt::format("{}: {}", member, error.message));
}

PeekedStream::PeekedStream(MemberStream& stream, size_t size) : stream_(stream) {
  head_.resize(size);
  size_t filled = 0;
  while (filled < size) {
    auto got = stream_.read(head_.data() + filled, size - filled);
    if (!got) {
      failed_ = got.error();
      break;
    }
    if (*got == 0) break;
    filled += *got;
  }
  head_.resize(filled);
}

Result<size_t> PeekedStream::read(char* buffer, size_t size) {
  if (failed_) return *failed_;
  if (given_ < head_.size()) {
    const size_t count = std::min(size, head_.size() - given_);
    std::memcpy(buffer, head_.data() + given_, count);
    given_ += count;
    return count;
  }
  return stream_.read(buffer, size);
}

Result<bool> LineReader::fill() {
  if (ended_) return false;
  if (position_ > 0) {
    buffer_.erase(0, position_);
    position_ = 0;
  }
  const size_t before = buffer_.size();
  buffer_.resize(before + kChunk);
  auto got = stream_.read(buffer_.data() + before, kChunk);
  if (!got) {
    buffer_.resize(before);
    return got.error();
  }
  buffer_.resize(before + *got);
  if (*got == 0) ended_ = true;
  return *got > 0;
}

Result<bool> LineReader::next(std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  size_t scanned = 0;  // bytes after position_ known to hold no line end
  for (;;) {
    const size_t newline = buffer_.find('\n', position_ + scanned);
    if (newline != std::string::npos) {
      size_t end = newline;
      if (end > position_ && buffer_[end - 1] == '\r') --end;
      if (!tooLong) line.assign(buffer_, position_, end - position_);
      position_ = newline + 1;
      ++lineNumber_;
      if (line.size() > kMaxLineBytes) {
        line.resize(kMaxLineBytes);
        tooLong = true;
      }
      return true;
    }
    scanned = buffer_.size() - position_;
    // A line past the limit is dropped as it streams by, so an endless line costs no memory.
    if (scanned > kMaxLineBytes) {
      if (!tooLong) line.assign(buffer_, position_, kMaxLineBytes);
      tooLong = true;
      position_ = buffer_.size();
      scanned = 0;
    }
    auto more = fill();
    if (!more) return more.error();
    if (!*more) {
      if (position_ >= buffer_.size() && !tooLong) return false;
      if (!tooLong) {
        line.assign(buffer_, position_, buffer_.size() - position_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
      }
      position_ = buffer_.size();
      ++lineNumber_;
      return true;
    }
  }
}

Result<std::optional<char>> ArrayElementReader::get() {
  if (position_ == buffer_.size()) {
    buffer_.resize(kChunk);
    auto got = stream_.read(buffer_.data(), kChunk);
    if (!got) {
      buffer_.clear();
      position_ = 0;
      return got.error();
    }
    buffer_.resize(*got);
    position_ = 0;
    if (*got == 0) return std::optional<char>();
  }
  return std::optional<char>(buffer_[position_++]);
}

Result<std::optional<char>> ArrayElementReader::skipSpace() {
  for (;;) {
    auto byte = get();
    if (!byte || !*byte) return byte;
    const char c = **byte;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return byte;
  }
}

Result<bool> ArrayElementReader::next(std::string& element, bool& tooLong) {
  element.clear();
  tooLong = false;
  if (place_ == Place::kDone) return false;
  if (place_ == Place::kBefore) {
    auto first = skipSpace();
    if (!first) return first.error();
    if (!*first) {
      place_ = Place::kDone;
      return false;
    }
    if (**first != '[') return Error{"not valid JSON"};
    place_ = Place::kInside;
    auto opening = skipSpace();
    if (!opening) return opening.error();
    if (*opening && **opening == ']') {
      place_ = Place::kAfter;
    } else if (*opening) {
      --position_;  // the element's first byte, read again below
    }
  }
  if (place_ == Place::kAfter) {
    // Only white space may follow the array; anything else is handed on as an element, so
    // the caller reports it as a bad entry.
    place_ = Place::kDone;
    auto rest = skipSpace();
    if (!rest) return rest.error();
    if (!*rest) return false;
    element.push_back(**rest);
    for (;;) {
      auto byte = get();
      if (!byte) return byte.error();
      if (!*byte) break;
      if (element.size() < kMaxLineBytes) {
        element.push_back(**byte);
      } else {
        tooLong = true;
      }
    }
    ++index_;
    return true;
  }
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool began = false;
  for (;;) {
    auto byte = get();
    if (!byte) return byte.error();
    if (!*byte) {
      // The member ends inside the array: what was read of this element is still given.
      place_ = Place::kDone;
      if (!began) return false;
      break;
    }
    const char c = **byte;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      if (c == ']') place_ = Place::kAfter;
      break;
    }
    began = true;
    if (element.size() < kMaxLineBytes) {
      element.push_back(c);
    } else {
      tooLong = true;
    }
  }
  ++index_;
  return true;
}

bool isZipFile(const std::filesystem::path& file) {
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (handle == nullptr) return false;
  char magic[4] = {};
  size_t got = std::fread(magic, 1, sizeof magic, handle);
  std::fclose(handle);
  return got == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0;
}

Status forEachMember(const std::filesystem::path& file, const MemberFilter& wanted,
                     const MemberVisitor& visit, ReadBudget& budget) {
  const std::string shown = file.filename().string();
  if (!isZipFile(file)) {
    std::FILE* handle = std::fopen(file.c_str(), "rb");
    if (handle == nullptr) return Error{fmt::format("{}: {}", shown, std::strerror(errno))};
    PlainStream stream(handle, shown, budget);
    Member member{shown, stream};
    return visit(member);
  }
  // Checked before libzip opens it, so that libzip never loads a directory past the bounds.
  auto members = readArchiveLayout(file, shown);
  if (!members) return members.error();
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(file.c_str(), ZIP_RDONLY, &code));
  if (!archive || !sameMembers(archive.get(), *members)) {
    return Error{fmt::format("{}: not a readable zip archive", shown)};
  }
  for (size_t i = 0; i < members->size(); ++i) {
    // The name as libzip decodes it (a legacy code page's to UTF-8), as the readers know it.
    const char* path = zip_get_name(archive.get(), i, 0);
    if (path == nullptr || isDirectoryOrMeta(path) || !wanted(path)) continue;
    const std::string name = fmt::format("{}/{}", shown, path);
    const std::uint64_t allowed = unpackedBound((*members)[i].packedSize);
    if ((*members)[i].size > allowed) return packedTooTightly(name);
    zip_file_t* opened = zip_fopen_index(archive.get(), i, 0);
    if (opened == nullptr) return Error{fmt::format("{}: {}", name, zip_strerror(archive.get()))};
    ZipMemberStream stream(opened, name, allowed, budget);
    Member member{name, stream, true};
    Status visited = visit(member);
    if (!visited) return visited;
  }
  return {};
}

}  // namespace tunelark::imports
