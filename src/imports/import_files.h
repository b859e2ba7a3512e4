// The files of an import as a sequence of members: a plain file is one member, a zip archive
// one member per file it holds whose name the caller accepts. A member is read as a stream of
// bytes, lines or the elements of one JSON array, so no member sits whole in memory.
//
// Not thread-safe: one import reads its files on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::imports {

// A line, or an element of a JSON array, longer than this is skipped as one bad entry.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// One member's bytes, read from the start once.
class MemberStream {
 public:
  virtual ~MemberStream() = default;
  // Up to `size` bytes into `buffer`; 0 at the end. A failed read returns its error.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

// Lines of a member, without their "\n" (and a "\r" before it).
class LineReader {
 public:
  explicit LineReader(MemberStream& stream) : stream_(stream) {}
  // The next line into `line`: true, or false at the end. `tooLong` is set when the line
  // passed kMaxLineBytes; `line` then holds its first kMaxLineBytes bytes.
  Result<bool> next(std::string& line, bool& tooLong);
  std::uint64_t lineNumber() const { return lineNumber_; }

 private:
  Result<bool> fill();

  MemberStream& stream_;
  std::string buffer_;
  size_t position_ = 0;
  bool ended_ = false;
  std::uint64_t lineNumber_ = 0;
};

// The elements of a member that holds one JSON array, each as its own JSON text, so that an
// array of any length is read in bounded memory. Only the array's framing is read here (where
// each element ends, minding strings and nesting); each element is parsed by its reader, so a
// broken element is one bad entry and the next one is read as usual.
class ArrayElementReader {
 public:
  explicit ArrayElementReader(MemberStream& stream) : stream_(stream) {}
  // The next element's text into `element`: true, or false after the array's end. An empty
  // member is an empty array. Errors when the member does not begin with "[". `tooLong` is set
  // when the element passed kMaxLineBytes; `element` then holds its first kMaxLineBytes bytes.
  // A member that ends inside the array gives what it holds of the last element; anything but
  // white space after the closing "]" is given as one more element (which will not parse).
  Result<bool> next(std::string& element, bool& tooLong);
  std::uint64_t index() const { return index_; }  // of the last element given, from 1

 private:
  // The next byte, or nothing at the member's end.
  Result<std::optional<char>> get();
  Result<std::optional<char>> skipSpace();

  enum class Place { kBefore, kInside, kAfter, kDone };
  MemberStream& stream_;
  std::string buffer_;
  size_t position_ = 0;
  Place place_ = Place::kBefore;
  std::uint64_t index_ = 0;
};

// A stream whose first bytes can be looked at before it is read from the start.
class PeekedStream final : public MemberStream {
 public:
  // Reads up to `size` bytes ahead; a failed read is returned by the first read().
  PeekedStream(MemberStream& stream, size_t size);
  std::string_view head() const { return head_; }
  Result<size_t> read(char* buffer, size_t size) override;

 private:
  MemberStream& stream_;
  std::string head_;
  size_t given_ = 0;
  std::optional<Error> failed_;
};

struct Member {
  std::string name;  // the file's name, or "<archive>/<member path>" for a zip member
  MemberStream& stream;
  bool inArchive = false;
};

// Which members of an archive a reader wants, by the member's path.
using MemberFilter = std::function<bool(std::string_view path)>;
using MemberVisitor = std::function<Status(Member& member)>;

// Calls `visit` for the file itself, or, when it is a zip archive, for each member that
// `wanted` accepts, in the archive's order; stops at the first error `visit` returns. An
// archive that cannot be read returns "<file>: not a readable zip archive".
Status forEachMember(const std::filesystem::path& file, const MemberFilter& wanted,
                     const MemberVisitor& visit);

// True when the file begins as a zip archive does.
bool isZipFile(const std::filesystem::path& file);

}  // namespace tunelark::imports
