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

// The bytes one pass over an import's files may read, unpacked, unless the import names another
// bound: four times the largest upload the service takes by default.
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = std::uint64_t{2} << 30;
// A zip member unpacks to at most this many times its packed size, once past kRatioFreeBytes.
// Deflated, a history of varied listens packs about 20 times, one track on repeat about 90.
inline constexpr std::uint64_t kMaxPackingRatio = 200;
inline constexpr std::uint64_t kRatioFreeBytes = std::uint64_t{1} << 20;

// One pass over the files of an import: counts the bytes its members give, unpacked, against
// the import's bound, and looks for a stop before every read, so that a pass over any file
// ends soon after a stop is asked. Shared by the members of the pass, on its thread.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes,
                      std::function<bool()> stopRequested = nullptr)
      : max_(maxUnpackedBytes), stopRequested_(std::move(stopRequested)) {}

  // Before a read: "The import was stopped" (kImportStopped) once a stop was asked.
  Status beforeRead() const;
  // Counts `bytes` just read from `member`. Once the pass has read more than the bound:
  // "<member>: refused: the import's files unpack to more than N bytes" (kImportRefused).
  Status counted(std::string_view member, size_t bytes);

 private:
  std::uint64_t max_;
  std::uint64_t read_ = 0;
  std::function<bool()> stopRequested_;
};

// Whether the error ends the whole import, whoever meets it: a refusal or a stop.
bool endsTheImport(const Error& error);
// The error of a member's read as the import reports it: one that ends the import as it is (its
// text is whole), any other failure as "<member>: <text>".
Error memberError(std::string_view member, const Error& error);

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
  // The read that cut the head short, if one failed.
  const std::optional<Error>& failure() const { return failed_; }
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
// `wanted` accepts, in the archive's order; stops at the first error `visit` returns. Every
// read of a member goes through `budget`, and fails as it says. An archive that cannot be read
// returns "<file>: not a readable zip archive"; one that readArchiveLayout refuses, its
// refusal; a member that declares, or gives, more than kMaxPackingRatio times its packed size
// (past kRatioFreeBytes) fails with "<file>/<path>: refused: it unpacks to more than 200 times
// its packed size" (kImportRefused).
Status forEachMember(const std::filesystem::path& file, const MemberFilter& wanted,
                     const MemberVisitor& visit, ReadBudget& budget);

// True when the file begins as a zip archive does.
bool isZipFile(const std::filesystem::path& file);

}  // namespace tunelark::imports
