#include "http/static_handlers.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "http/file_server.h"
#include "http/responses.h"
#include "http/router.h"

namespace tunelark::http {
namespace {

enum class Found { kFile, kFolder, kMissing, kFailed };

struct Lookup {
  Found found;
  std::string error;  // for kFailed: the system's description, without the path
};

// Looks up what `urlPath` names under `root`. Names that cannot exist (a NUL byte, a file used
// as a folder, an overlong name) count as missing rather than as failures.
Lookup lookUp(const std::filesystem::path& root, std::string_view urlPath) {
  std::optional<std::filesystem::path> file = pathUnderRoot(root, urlPath);
  if (!file) return {Found::kMissing, {}};
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return {Found::kMissing, {}};
    return {Found::kFailed, std::generic_category().message(error)};
  }
  return {S_ISDIR(info.st_mode) ? Found::kFolder : Found::kFile, {}};
}

// The handler with the page headers on every answer it gives.
Handler withPageHeaders(Handler handler, std::string_view policy) {
  return [handler = std::move(handler), policy](const Request& request) {
    Response response = handler(request);
    addPageHeaders(response, policy);
    return response;
  };
}

}  // namespace

void addPageHeaders(Response& response, std::string_view policy) {
  response.headers.set("Content-Security-Policy", std::string(policy));
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
}

Handler spaStaticHandler(std::string staticPath) {
  return [root = std::filesystem::path(std::move(staticPath))](const Request& request) {
    Lookup lookup = lookUp(root, cleanUrlPath(request.path));
    if (lookup.found == Found::kMissing || lookup.found == Found::kFailed) {
      return serveFile(request, root / "img/placeholder.jpg");
    }
    return serveFromFolder(request, root, request.path);
  };
}

Handler spaHandler(std::string staticPath, std::string indexPath) {
  Handler files = [root = std::filesystem::path(std::move(staticPath)),
                   index = std::move(indexPath)](const Request& request) {
    Lookup lookup = lookUp(root, cleanUrlPath(request.path));
    if (lookup.found == Found::kMissing) return serveFile(request, root / index);
    if (lookup.found == Found::kFailed) return plainTextError(500, lookup.error);
    return serveFromFolder(request, root, request.path);
  };
  return withPageHeaders(std::move(files), kFrontEndPolicy);
}

Handler apiDocHandler(std::string staticPath, std::string indexPath) {
  Handler files = [root = std::filesystem::path(std::move(staticPath)),
                   index = std::move(indexPath)](const Request& request) {
    constexpr std::string_view kPrefix = "/docs";
    std::string cleaned = cleanUrlPath(request.path);
    if (size_t at = cleaned.find(kPrefix); at != std::string::npos) {
      cleaned.erase(at, kPrefix.size());
    }
    Lookup lookup = lookUp(root, cleaned);
    if (lookup.found == Found::kMissing || lookup.found == Found::kFolder) {
      return serveFile(request, root / index);
    }
    if (lookup.found == Found::kFailed) return plainTextError(500, lookup.error);
    if (!request.path.starts_with(kPrefix)) return notFound();
    return serveFromFolder(request, root, std::string_view(request.path).substr(kPrefix.size()));
  };
  return withPageHeaders(std::move(files), kApiDocsPolicy);
}

Handler apiDocRedirectHandler() {
  return withPageHeaders([](const Request& request) { return redirect(request, "/docs/"); },
                         kApiDocsPolicy);
}

}  // namespace tunelark::http
