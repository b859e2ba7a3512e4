#include "http/spooled_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tunelark::http {
namespace {

bool isOutOfRoom(int number) { return number == ENOSPC || number == EDQUOT || number == EFBIG; }

Error fileError(std::string_view doing, const std::filesystem::path& path, int number) {
  return Error{fmt::format("{} {}: {}", doing, path.string(), std::strerror(number)),
               isOutOfRoom(number) ? ErrorKind::kInsufficientStorage : ErrorKind::kNone, number};
}

}  // namespace

Status prepareUploadFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return Error{fmt::format("Upload folder {}: {}", folder.string(), error.message())};
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return Error{fmt::format("Upload folder {}: {}", folder.string(), std::strerror(errno))};
  }
  return {};
}

Result<std::unique_ptr<SpooledBody>> SpooledBody::create(const std::filesystem::path& folder) {
  std::string name = (folder / "upload-XXXXXX").string();
  // mkostemp makes the file 0600 with a name no other request has.
  int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) return fileError("Creating", name, errno);
  return std::unique_ptr<SpooledBody>(new SpooledBody(name, descriptor));
}

SpooledBody::~SpooledBody() {
  finish();
  if (!released_) ::unlink(path_.c_str());
}

Status SpooledBody::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fileError("Writing", path_, errno);
    bytes.remove_prefix(static_cast<size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

void SpooledBody::finish() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::filesystem::path SpooledBody::release() {
  released_ = true;
  return path_;
}

}  // namespace tunelark::http
