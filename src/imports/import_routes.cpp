#include "imports/import_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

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

}  // namespace

bool spoolsImportUpload(const http::Request& header) {
  if (header.method != "POST") return false;
  std::string_view target = header.target;
  target = target.substr(0, target.find('?'));
  if (target != kImportsPath && target != std::string(kImportsPath) + "/") return false;
  return !header.headers.value("Authorization").empty();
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
  if (!request.spooledBody || request.spooledBody->size() == 0) {
    return http::throwBadReq("The body holds no file");
  }
  std::optional<Format> format;
  if (auto name = query.first("format"); name && !name->empty()) {
    format = formatNamed(*name);
    if (!format) {
      return http::throwBadReq(fmt::format("Unknown format; one of {}", knownFormats()));
    }
  } else {
    format = sniffFormat(request.spooledBody->path());
    if (!format) {
      return http::throwBadReq(fmt::format(
          "Could not tell the file's format; name it with format= ({})", knownFormats()));
    }
  }
  ImportOptions options{claims.sub, *format, dryRun};
  auto queued = services.runner.submit(std::move(options), request.spooledBody->release());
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
