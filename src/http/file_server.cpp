#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "http/content_sniffing.h"
#include "http/mime_types.h"
#include "http/responses.h"
#include "http/router.h"

namespace tunelark::http {
namespace {

// Served files are pages, scripts and pictures; anything larger is a mistake in the folder,
// and reading it whole into memory would let a few requests exhaust the process.
constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;
constexpr size_t kSniffLength = 512;
// Files up to this size are read into the answer at once, in one piece no larger than the
// writer's; larger ones are left on disk and written in pieces.
constexpr uint64_t kInlineFileSize = uint64_t{64} * 1024;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Response errorForErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return notFound();
    case EACCES:
    case EPERM:
      return plainTextError(403, "403 Forbidden");
    default:
      return plainTextError(500, "500 Internal Server Error");
  }
}

}  // namespace

// Written by hand because strftime's names follow the process locale.
std::string formatHttpDate(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[parts.tm_wday % 7].data(), parts.tm_mday, kMonths[parts.tm_mon % 12].data(),
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

namespace {

std::optional<int> monthIndex(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::time_t> parseHttpDate(std::string_view value) {
  if (value.size() > 64) return std::nullopt;
  std::string text(value);
  char dayName[16];
  char monthName[4];
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = -1;
  bool parsed =
      (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", dayName, &day,
                   monthName, &year, &hour, &minute, &second, &consumed) == 7 &&
       consumed == static_cast<int>(text.size()));
  if (!parsed) {
    consumed = -1;
    parsed = std::sscanf(text.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", dayName,
                         &day, monthName, &year, &hour, &minute, &second, &consumed) == 7 &&
             consumed == static_cast<int>(text.size());
    if (parsed) year += year < 69 ? 2000 : 1900;
  }
  if (!parsed) {
    consumed = -1;
    parsed = std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", dayName,
                         monthName, &day, &hour, &minute, &second, &year, &consumed) == 7 &&
             consumed == static_cast<int>(text.size());
  }
  if (!parsed) return std::nullopt;
  std::optional<int> month = monthIndex(monthName);
  // sscanf's %d takes a sign, and timegm would roll "31 Nov" over into December: a date that
  // is not one is ignored, as a header that cannot be read must be.
  if (!month || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
      year < 1970 ||
      !std::chrono::year_month_day(std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(*month + 1)),
                                   std::chrono::day(static_cast<unsigned>(day)))
           .ok()) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = *month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

namespace {

bool isConditionalMethod(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// True when If-Modified-Since says the client's copy is current. An If-None-Match takes
// precedence over it, and since no entity tags are sent, such a request is always answered.
bool notModified(const Request& request, std::time_t modified) {
  if (!isConditionalMethod(request) || modified <= 0) return false;
  if (request.headers.has("If-None-Match")) return false;
  auto header = request.headers.get("If-Modified-Since");
  if (!header) return false;
  std::optional<std::time_t> since = parseHttpDate(*header);
  return since && modified <= *since;
}

Response notModifiedResponse(std::time_t modified) {
  Response response;
  response.status = 304;
  response.headers.set("Last-Modified", formatHttpDate(modified));
  return response;
}

// A redirect of the file server itself: no body, the query kept.
Response localRedirect(const Request& request, std::string_view path) {
  std::string location = escapePath(path);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  Response response;
  response.status = 301;
  response.headers.set("Location", std::move(location));
  return response;
}

// A relative link to one entry: everything but unreserved bytes and the folder slash is
// percent-encoded, so a name with ":" cannot read as a scheme and quotes cannot end the
// attribute.
std::string entryHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string href;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      href += static_cast<char>(c);
    } else {
      href += '%';
      href += kHex[c >> 4];
      href += kHex[c & 15];
    }
  }
  return href;
}

Response listFolder(const Request& request, const std::filesystem::path& folder,
                    std::time_t modified) {
  if (notModified(request, modified)) return notModifiedResponse(modified);
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code typeError;
    if (it->is_directory(typeError)) name += '/';
    names.push_back(std::move(name));
  }
  if (error) return plainTextError(500, "Error reading directory");
  std::sort(names.begin(), names.end());

  Response response;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  if (modified > 0) response.headers.set("Last-Modified", formatHttpDate(modified));
  response.body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    response.body += "<a href=\"" + entryHref(name) + "\">" + escapeHtml(name) + "</a>\n";
  }
  response.body += "</pre>\n";
  return response;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only; saturates, since a position past any file's end means the same as a huge one.
std::optional<uint64_t> parsePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (std::numeric_limits<uint64_t>::max() - digit) / 10
                ? std::numeric_limits<uint64_t>::max()
                : value * 10 + digit;
  }
  return value;
}

}  // namespace

// A list of several ranges is answered with the whole file: that is allowed and spares a
// multipart body.
RangeOutcome parseRange(std::string_view header, uint64_t size, ByteRange& range) {
  header = trimSpaces(header);
  if (!header.starts_with("bytes=")) return RangeOutcome::kWholeFile;
  std::string_view list = header.substr(6);
  std::string_view single;
  int count = 0;
  while (!list.empty() || count == 0) {
    size_t comma = list.find(',');
    std::string_view part = trimSpaces(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!part.empty()) {
      single = part;
      ++count;
    }
    if (comma == std::string_view::npos) break;
  }
  if (count != 1) return RangeOutcome::kWholeFile;

  size_t dash = single.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kWholeFile;
  std::string_view first = trimSpaces(single.substr(0, dash));
  std::string_view last = trimSpaces(single.substr(dash + 1));
  if (first.empty()) {
    std::optional<uint64_t> suffix = parsePosition(last);
    if (!suffix) return RangeOutcome::kWholeFile;
    if (*suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    range.length = std::min(*suffix, size);
    range.start = size - range.length;
    return RangeOutcome::kPartial;
  }
  std::optional<uint64_t> start = parsePosition(first);
  if (!start) return RangeOutcome::kWholeFile;
  uint64_t end = std::numeric_limits<uint64_t>::max();
  if (!last.empty()) {
    std::optional<uint64_t> parsedEnd = parsePosition(last);
    if (!parsedEnd || *parsedEnd < *start) return RangeOutcome::kWholeFile;
    end = *parsedEnd;
  }
  if (*start >= size) return RangeOutcome::kUnsatisfiable;
  end = std::min(end, size - 1);
  range.start = *start;
  range.length = end - *start + 1;
  return RangeOutcome::kPartial;
}

namespace {

// If-Range carries the validator the client's partial copy was made from. Only a date that
// equals the file's own can match: no entity tags are ever sent.
bool rangeStillValid(const Request& request, std::time_t modified) {
  auto header = request.headers.get("If-Range");
  if (!header) return true;
  std::optional<std::time_t> date = parseHttpDate(*header);
  return date && *date == modified;
}

// Reads up to `limit` bytes from the start of the file.
Result<std::string> readStart(int fd, uint64_t limit) {
  std::string content(static_cast<size_t>(limit), '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t got =
        ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::generic_category().message(errno), ErrorKind::kNone, errno};
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  content.resize(done);
  return content;
}

Response serveContent(const Request& request, std::shared_ptr<const OpenFile> file,
                      const struct stat& info, const std::filesystem::path& name) {
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > kMaxFileSize) return plainTextError(500, "500 Internal Server Error");
  std::time_t modified = info.st_mtim.tv_sec;
  if (notModified(request, modified)) return notModifiedResponse(modified);
  bool small = size <= kInlineFileSize;
  Result<std::string> start =
      readStart(file->descriptor(), small ? kInlineFileSize + 1 : kSniffLength);
  if (!start) return plainTextError(500, "500 Internal Server Error");
  // A small file is taken as read, even when it changed size since fstat.
  if (small) size = start->size();

  Response response;
  std::string_view type = contentTypeByExtension(name.extension().string());
  response.headers.set("Content-Type",
                       type.empty()
                           ? detectContentType(std::string_view(*start).substr(0, kSniffLength))
                           : std::string(type));
  if (modified > 0) response.headers.set("Last-Modified", formatHttpDate(modified));
  response.headers.set("Accept-Ranges", "bytes");

  auto rangeHeader = request.headers.get("Range");
  ByteRange range{0, size};
  if (rangeHeader && isConditionalMethod(request) && rangeStillValid(request, modified)) {
    switch (parseRange(*rangeHeader, size, range)) {
      case RangeOutcome::kWholeFile:
        range = {0, size};
        break;
      case RangeOutcome::kUnsatisfiable: {
        Response refused = plainTextError(416, "invalid range: failed to overlap");
        refused.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return refused;
      }
      case RangeOutcome::kPartial:
        response.status = 206;
        response.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                  std::to_string(range.start + range.length - 1) +
                                                  "/" + std::to_string(size));
        break;
    }
  }
  if (small) {
    response.body =
        start->substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length));
  } else {
    response.file = FileBody{std::move(file), range.start, range.length};
  }
  return response;
}

enum class Redirects { kAll, kFoldersOnly };

Response serve(const Request& request, const std::filesystem::path& file, Redirects redirects) {
  std::string_view requestPath = request.path.empty() ? std::string_view("/") : request.path;
  if (requestPath.ends_with("/index.html")) {
    return localRedirect(request, requestPath.substr(0, requestPath.size() - 10));
  }
  // O_NONBLOCK keeps a named pipe in the folder from stalling the request.
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return errorForErrno(errno);
  auto fd = std::make_shared<const OpenFile>(descriptor);
  struct stat info {};
  if (::fstat(fd->descriptor(), &info) != 0) return errorForErrno(errno);
  bool folder = S_ISDIR(info.st_mode);
  bool slash = requestPath.ends_with('/');
  if (folder && !slash) return localRedirect(request, std::string(requestPath) + "/");
  if (!folder && slash && redirects == Redirects::kAll) {
    std::string_view trimmed = requestPath;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return localRedirect(request, trimmed);
  }

  if (folder) {
    std::filesystem::path indexFile = file / "index.html";
    auto index = std::make_shared<const OpenFile>(
        ::open(indexFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat indexInfo {};
    if (index->descriptor() >= 0 && ::fstat(index->descriptor(), &indexInfo) == 0 &&
        S_ISREG(indexInfo.st_mode)) {
      return serveContent(request, std::move(index), indexInfo, indexFile);
    }
    return listFolder(request, file, info.st_mtim.tv_sec);
  }
  if (!S_ISREG(info.st_mode)) return plainTextError(403, "403 Forbidden");
  return serveContent(request, std::move(fd), info, file);
}

}  // namespace

std::string cleanUrlPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return "/";
  std::string cleaned;
  for (std::string_view part : parts) {
    cleaned += '/';
    cleaned += part;
  }
  return cleaned;
}

std::optional<std::filesystem::path> pathUnderRoot(const std::filesystem::path& root,
                                                   std::string_view urlPath) {
  if (urlPath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string cleaned = cleanUrlPath(urlPath);
  if (cleaned == "/") return root;
  return root / std::string_view(cleaned).substr(1);
}

Response serveFromFolder(const Request& request, const std::filesystem::path& root,
                         std::string_view urlPath) {
  std::optional<std::filesystem::path> file = pathUnderRoot(root, urlPath);
  if (!file) return notFound();
  return serve(request, *file, Redirects::kAll);
}

Response serveFile(const Request& request, const std::filesystem::path& file) {
  return serve(request, file, Redirects::kFoldersOnly);
}

}  // namespace tunelark::http
