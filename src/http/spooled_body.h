// A request body written to a file of the upload folder as it arrives, so that a large upload
// never sits in memory. The file (mode 0600, a name of its own) is removed when the last
// holder lets go, unless a handler took it with release(). Written by the I/O thread of its
// connection while the body arrives; read by one handler afterwards: never by two threads at
// once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace tunelark::http {

// Creates the upload folder (and its parents) when missing and makes it 0700, so that no
// other account of the machine reads what users upload. The error names the folder and cause.
Status prepareUploadFolder(const std::filesystem::path& folder);

class SpooledBody {
 public:
  // A new empty file in `folder`. Errors with the cause; kind kInsufficientStorage when the
  // disk is full.
  static Result<std::unique_ptr<SpooledBody>> create(const std::filesystem::path& folder);

  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();

  // Appends the bytes. Errors with the cause; kind kInsufficientStorage when the disk (or the
  // process's file-size limit) has no room for them.
  Status append(std::string_view bytes);
  // Closes the file for writing once the body is complete.
  void finish();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Hands the file over: it is no longer removed, and the caller removes or keeps it.
  // Returns its path.
  std::filesystem::path release();

 private:
  SpooledBody(std::filesystem::path path, int descriptor)
      : path_(std::move(path)), descriptor_(descriptor) {}

  std::filesystem::path path_;
  int descriptor_;
  std::uint64_t size_ = 0;
  bool released_ = false;
};

}  // namespace tunelark::http
