#include "imports/import_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "accounts/auth_guards.h"
#include "base/log.h"
#include "http/json.h"
#include "http/query_string.h"
#include "http/responses.h"
#include "http/spooled_body.h"
#include "imports/history_export.h"
#include "platform/crypto.h"

namespace tunelark::imports {
namespace {

constexpr std::string_view kImportsPath = "/api/v1/imports";

http::Response errorAnswer(int status, std::string_view text) {
  boost::json::object body{{"error", text}};
  return http::plainTextError(status, http::encodeJson(body));
}

std::string knownFormats() {
  std::string names;
  for (Format format : {Format::kListenBrainz, Format::kSpotify, Format::kLastfmCsv,
                        Format::kScrobblerLog, Format::kTunelark}) {
    if (!names.empty()) names += ", ";
    names += formatName(format);
  }
  return names;
}

void removeFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Writes every byte; the errno of the failure, or 0.
int writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// The name the file goes by in the import's messages ("listens.jsonl: not a spotify export")
// and that the format is told by: the client's own file name when it gives one, reduced to
// a base name of harmless characters, since it becomes a path on this server.
std::string uploadName(std::string_view given) {
  given = given.substr(std::min(given.size(), given.find_last_of("/\\") + 1));
  std::string name;
  for (char c : given) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == ' ';
    if (plain && !(name.empty() && (c == '.' || c == ' '))) name.push_back(c);
    if (name.size() == 100) break;
  }
  return name.empty() ? "upload" : name;
}

// Moves the spooled file into a folder of its own under its upload name. Returns the file's
// new path and its folder; the file stays where it was on failure.
Result<std::pair<std::filesystem::path, std::filesystem::path>> giveUploadItsName(
    const std::filesystem::path& spooled, std::string_view name) {
  std::string folder = (spooled.parent_path() / "upload-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return Error{fmt::format("creating {}: {}", folder, std::strerror(errno))};
  }
  std::filesystem::path file = std::filesystem::path(folder) / name;
  if (::rename(spooled.c_str(), file.c_str()) != 0) {
    int number = errno;
    ::rmdir(folder.c_str());
    return Error{fmt::format("moving {}: {}", spooled.string(), std::strerror(number))};
  }
  return std::pair{file, std::filesystem::path(folder)};
}

}  // namespace

std::optional<std::string> spoolsImportUpload(const http::Request& header, std::string_view secret,
                                              WallTime now) {
  if (header.method != "POST") return std::nullopt;
  std::string_view target = header.target;
  target = target.substr(0, target.find('?'));
  if (target != kImportsPath && target != std::string(kImportsPath) + "/") return std::nullopt;
  auto claims = accounts::verifyJWTToken(accounts::bearerToken(header), secret, now);
  if (!claims) return std::nullopt;
  return claims->sub;
}

http::Response postImport(ImportServices& services, const http::Request& request,
                          const accounts::CustomClaims& claims, const std::string&) {
  auto query = http::QueryString::parse(request.rawQuery);
  bool dryRun = false;
  if (auto text = query.first("dry_run")) {
    if (*text != "true" && *text != "false") {
      return http::throwBadReq("dry_run must be true or false");
    }
    dryRun = *text == "true";
  }
  bool restoreDeleted = false;
  if (auto text = query.first("restore_deleted")) {
    if (*text != "true" && *text != "false") {
      return http::throwBadReq("restore_deleted must be true or false");
    }
    restoreDeleted = *text == "true";
  }
  if (!request.spooledBody || request.spooledBody->size() == 0) {
    return http::throwBadReq("The body holds no file");
  }
  auto named = giveUploadItsName(request.spooledBody->path(), uploadName(query.value("filename")));
  if (!named) {
    logf("Import not queued: {}", named.error().message);
    return errorAnswer(500, "Could not queue the import");
  }
  request.spooledBody->release();
  const auto& [file, holder] = *named;
  std::optional<Format> format;
  if (auto name = query.first("format"); name && !name->empty()) {
    format = formatNamed(*name);
    if (!format) {
      removeFolder(holder);
      return http::throwBadReq(fmt::format("Unknown format; one of {}", knownFormats()));
    }
  } else {
    auto sniffed = sniffFormat(file, services.maxUnpackedBytes);
    if (!sniffed) {
      removeFolder(holder);
      return http::throwBadReq(sniffed.error().message);
    }
    format = *sniffed;
    if (!format) {
      removeFolder(holder);
      return http::throwBadReq(fmt::format(
          "Could not tell the file's format; name it with format= ({})", knownFormats()));
    }
  }
  ImportOptions options;
  options.userUuid = claims.sub;
  options.format = *format;
  options.dryRun = dryRun;
  options.restoreDeleted = restoreDeleted;
  options.now = services.now;
  options.maxUnpackedBytes = services.maxUnpackedBytes;
  auto queued = services.runner.submit(std::move(options), file, holder);
  if (!queued) {
    switch (queued.error().kind) {
      case ErrorKind::kImportRunning:
        return errorAnswer(409, queued.error().message);
      case ErrorKind::kImportQueueFull:
        return errorAnswer(503, queued.error().message);
      default:
        logf("Import not queued: {}", queued.error().message);
        return errorAnswer(500, "Could not queue the import");
    }
  }
  return http::jsonAnswer(boost::json::object{{"import", *queued}, {"state", "queued"}}, 202);
}

http::Response getImport(ImportServices& services, const http::Request&,
                         const accounts::CustomClaims& claims, const std::string& uuid) {
  const auto notFound = [] { return errorAnswer(404, "Import not found"); };
  if (!platform::isUuidText(uuid)) return notFound();
  std::string text = services.cache.getRedisVal(importKey(uuid));
  if (text.empty()) return notFound();
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (error || !value.is_object()) return notFound();
  auto& state = value.as_object();
  auto* owner = state.if_contains("user");
  if (owner == nullptr || !owner->is_string() || owner->as_string() != claims.sub) {
    return notFound();
  }
  state.erase("user");
  return http::jsonAnswer(state);
}

http::Response getExport(ImportServices& services, const http::Request&,
                         const accounts::CustomClaims& claims, const std::string&) {
  auto ticket = services.exports.tryAdmit({claims.sub});
  if (!ticket) return errorAnswer(503, "Too many exports at once; try again in a minute");
  std::string name = (services.folder / "export-XXXXXX").string();
  int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) {
    logf("Export not written: creating {}: {}", name, std::strerror(errno));
    return errorAnswer(500, "Could not write the export");
  }
  // Unnamed from the start: nothing is left behind whatever happens to the request.
  ::unlink(name.c_str());
  auto held = std::make_shared<AdmissionBound::Ticket>(std::move(*ticket));
  std::shared_ptr<const http::OpenFile> file(new http::OpenFile(descriptor),
                                             [held](const http::OpenFile* open) {
                                               delete open;  // gives the export's place back too
                                             });
  int writeError = 0;
  auto exported = exportHistory(services.db, claims.sub, [&](std::string_view chunk) {
    writeError = writeAll(descriptor, chunk);
    return writeError == 0;
  });
  if (writeError != 0) {
    logf("Export not written: {}: {}", name, std::strerror(writeError));
    if (writeError == ENOSPC || writeError == EDQUOT || writeError == EFBIG) {
      return errorAnswer(507, "The server has no room to write the export");
    }
    return errorAnswer(500, "Could not write the export");
  }
  if (!exported) {
    logf("Export failed: {}", exported.error().message);
    return errorAnswer(500, "Could not read the history");
  }
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return errorAnswer(500, "Could not write the export");
  http::Response response;
  response.headers.set("Content-Type", "application/x-ndjson");
  response.headers.set("Content-Disposition", "attachment; filename=\"tunelark-export.jsonl\"");
  response.headers.set("Cache-Control", "no-store");
  response.file = http::FileBody{file, 0, static_cast<std::uint64_t>(info.st_size)};
  return response;
}

}  // namespace tunelark::imports
