// The static-file server: answers a request with a file or a folder from disk, with content
// types, Last-Modified and If-Modified-Since, single byte ranges, the canonical-slash
// redirects and generated folder listings. Request paths are cleaned lexically and joined
// under the root, so no request reaches a file outside it (symbolic links inside the root
// are followed). A file larger than one write piece is answered with a file body: it stays on
// disk, open, and is read in pieces as it is written. Stateless and read-only; safe from any
// thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::http {

// `path` made absolute, with repeated slashes, "." and ".." resolved lexically and any
// trailing slash dropped: "/a//b/../c/" gives "/a/c", "" gives "/". Never climbs above "/".
std::string cleanUrlPath(std::string_view path);

// The file that `urlPath` names under `root`, or nothing when no file can have that name
// (a NUL byte). The result always lies inside `root`.
std::optional<std::filesystem::path> pathUnderRoot(const std::filesystem::path& root,
                                                   std::string_view urlPath);

// The three date forms HTTP recipients must read (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete RFC 850 form and asctime's form) as Unix seconds; nothing for any other text or
// a date before 1970.
std::optional<std::time_t> parseHttpDate(std::string_view value);

// IMF-fixdate of a Unix time.
std::string formatHttpDate(std::time_t time);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeOutcome { kWholeFile, kUnsatisfiable, kPartial };

// Reads a Range header against a file of `size` bytes. Only one "bytes=" range is honoured
// (kPartial, with `range` filled and lying inside the file); a header that cannot be read or
// names several ranges means the whole file; a range that starts past the end, or an empty
// suffix, is kUnsatisfiable.
RangeOutcome parseRange(std::string_view header, uint64_t size, ByteRange& range);

// Serves the file or folder that `urlPath` names under `root`. Redirects (301) a path
// ending in "/index.html" to its folder, a folder without trailing slash to the path with
// one and a file with one to the path without; the Location is built from request.path,
// query kept. A folder is answered with its index.html or else a listing. Missing: 404
// "404 page not found"; permission denied: 403 "403 Forbidden"; any other failure, or a
// file above 64 MiB: 500 "500 Internal Server Error".
Response serveFromFolder(const Request& request, const std::filesystem::path& root,
                         std::string_view urlPath);

// Serves one named file (or folder) by the same rules, without the canonical-slash
// redirect of a file.
Response serveFile(const Request& request, const std::filesystem::path& file);

}  // namespace tunelark::http
