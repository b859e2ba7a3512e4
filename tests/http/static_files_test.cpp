#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "http/file_server.h"
#include "http/static_handlers.h"

namespace tunelark::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view kArtworkUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kPlaceholder = "\xFF\xD8\xFF\xE0placeholder"s;
const std::string kArtwork =
    "\xFF\xD8\xFF\xE0"
    "artwork"s;
const std::string kAppIndex = "<!doctype html><title>app</title>\n";
const std::string kDocsIndex = "<!doctype html><title>docs</title>\n";
const std::string kStyle = "body { margin: 0 }\n";
const std::string kScript = "console.log('tunelark');\n";
constexpr std::time_t kModified = 1700000000;
constexpr std::string_view kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  struct timeval times[2] = {{kModified, 0}, {kModified, 0}};
  ::utimes(path.c_str(), times);
}

Request get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string query = "") {
  Request request;
  request.method = "GET";
  request.path = std::move(path);
  request.rawQuery = std::move(query);
  request.target = request.path + (request.rawQuery.empty() ? "" : "?" + request.rawQuery);
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

class StaticFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ =
        fs::temp_directory_path() / ("tunelark-static-" + std::to_string(std::random_device()()));
    fs::create_directories(base_);
    // Files beside the roots that no request may reach.
    writeFile(base_ / ".env", "JWT_SECRET=outside\n");
    writeFile(base_ / "secret.txt", "outside\n");
    writeFile(base_ / "frontend/build/index.html", kAppIndex);
    writeFile(base_ / "frontend/build/app.js", kScript);
    writeFile(base_ / "frontend/build/LICENSE", "MIT License\n");
    fs::create_directories(base_ / "frontend/build/assets");
    writeFile(base_ / "docs/index.html", kDocsIndex);
    writeFile(base_ / "docs/style.css", kStyle);
    fs::create_directories(base_ / "docs/sub");
    writeFile(base_ / "data/img/placeholder.jpg", kPlaceholder);
    writeFile(base_ / "data/img" / (std::string(kArtworkUuid) + "_full.jpg"), kArtwork);
    writeFile(base_ / "data/img/a b&c.txt", "x");
    fs::create_directories(base_ / "data/img/sub");

    handlers_["img"] = spaStaticHandler((base_ / "data").string());
    handlers_["spa"] = spaHandler((base_ / "frontend/build").string(), "index.html");
    handlers_["docs"] = apiDocHandler((base_ / "docs").string(), "index.html");
    handlers_["docsRedirect"] = apiDocRedirectHandler();
    fs::path build = base_ / "frontend/build";
    handlers_["files"] = [build](const Request& r) { return serveFromFolder(r, build, r.path); };
  }

  void TearDown() override {
    std::error_code ignored;
    fs::permissions(base_ / "frontend/build/locked", fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  fs::path base_;
  std::map<std::string, Handler> handlers_;
};

struct HandlerCase {
  std::string handler;
  std::string path;
  int status;
  std::string contentType;  // empty: not checked
  std::string body;         // checked unless the status is a redirect
  std::string location = "";
  std::string query = "";
};

TEST_F(StaticFilesTest, AnswersEachPathByItsHandlersRules) {
  const std::string kListing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"3f2504e0-4f89-41d3-9a0c-0305e82c3301_full.jpg\">"
      "3f2504e0-4f89-41d3-9a0c-0305e82c3301_full.jpg</a>\n"
      "<a href=\"a%20b%26c.txt\">a b&amp;c.txt</a>\n"
      "<a href=\"placeholder.jpg\">placeholder.jpg</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "</pre>\n";
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kJpeg = "image/jpeg";
  const std::string artwork = "/img/" + std::string(kArtworkUuid) + "_full.jpg";
  const HandlerCase cases[] = {
      {"img", "/img/9b2c4f4e-0d7e-4c5a-9b1f-6a1d2e3f4a5b", 200, kJpeg, kPlaceholder},
      {"img", artwork, 200, kJpeg, kArtwork},
      {"img", "/img/", 200, kHtml, kListing},
      {"img", "/img", 301, "", "", "/img/"},
      {"img", "/img/placeholder.jpg/", 301, "", "", "/img/placeholder.jpg"},
      {"spa", "/profile/alice", 200, kHtml, kAppIndex},
      {"spa", "/", 200, kHtml, kAppIndex},
      {"spa", "/app.js", 200, "text/javascript; charset=utf-8", kScript},
      {"spa", "/LICENSE", 200, "text/plain; charset=utf-8", "MIT License\n"},
      {"spa", "/index.html", 301, "", "", "/"},
      {"spa", "/assets", 301, "", "", "/assets/?v=1", "v=1"},
      {"docsRedirect", "/docs", 301, kHtml, "<a href=\"/docs/\">Moved Permanently</a>.\n\n",
       "/docs/"},
      {"docsRedirect", "/docsx", 301, "", "", "/docs/"},
      {"docs", "/docs/", 200, kHtml, kDocsIndex},
      {"docs", "/docs/missing.css", 200, kHtml, kDocsIndex},
      {"docs", "/docs/sub/", 200, kHtml, kDocsIndex},
      {"docs", "/docs/style.css", 200, "text/css; charset=utf-8", kStyle},
      {"docs", "/docs/index.html", 301, "", "", "/docs/"},
      // Traversal: paths arrive percent-decoded, and the router's own redirect of unclean
      // paths is not relied on.
      {"spa", "/../../.env", 200, kHtml, kAppIndex},
      {"spa", "/../secret.txt", 200, kHtml, kAppIndex},
      {"spa", "/app.js\0.png"s, 200, kHtml, kAppIndex},
      {"img", "/img/../../.env", 200, kJpeg, kPlaceholder},
      {"img", "/img/../../secret.txt", 200, kJpeg, kPlaceholder},
      {"img", "/img/\0"s, 200, kJpeg, kPlaceholder},
      {"docs", "/docs/../../.env", 200, kHtml, kDocsIndex},
      {"docs", "/docs/../../../secret.txt", 200, kHtml, kDocsIndex},
      {"files", "/../../secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"files", "/app.js/../../../.env", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"files", "/LICENSE\0"s, 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.handler + " " + testing::PrintToString(c.path));
    Response response = handlers_.at(c.handler)(get(c.path, {}, c.query));
    EXPECT_EQ(response.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(response.headers.value("Content-Type"), c.contentType);
    }
    if (c.status == 301) {
      EXPECT_EQ(response.headers.value("Location"), c.location);
    }
    if (c.status != 301 || !c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    // Every answer of the front-end and of the documentation, redirects and fallbacks too.
    if (c.handler == "spa" || c.handler.starts_with("docs")) {
      EXPECT_EQ(response.headers.value("Content-Security-Policy"),
                c.handler == "spa" ? kFrontEndPolicy : kApiDocsPolicy);
      EXPECT_EQ(response.headers.value("X-Frame-Options"), "DENY");
      EXPECT_EQ(response.headers.value("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(response.headers.value("Referrer-Policy"), "no-referrer");
    }
  }
}

TEST(PagePolicyTest, TheHeadersAreThePagesOwnPoliciesWithFramingForbidden) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"frontend/src/index.html", kFrontEndPolicy}, {"apidocs/index.html", kApiDocsPolicy}};
  for (const auto& [page, policy] : cases) {
    std::ifstream file(fs::path(TUNELARK_SOURCE_DIR) / page);
    std::string html((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string tag = R"(http-equiv="Content-Security-Policy" content=")";
    size_t start = html.find(tag);
    ASSERT_NE(start, std::string::npos) << page;
    start += tag.size();
    std::string meta = html.substr(start, html.find('"', start) - start);
    EXPECT_EQ(meta + "; frame-ancestors 'none'", policy) << page;
    // A <meta> referrer would take the header's place.
    EXPECT_NE(html.find(R"(<meta name="referrer" content="no-referrer">)"), std::string::npos)
        << page;
  }
}

struct ConditionalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  std::string contentRange = "";
};

TEST_F(StaticFilesTest, HonoursIfModifiedSinceAndSingleRanges) {
  const std::string size = std::to_string(kScript.size());
  const ConditionalCase cases[] = {
      {"plain", {}, 200, kScript},
      {"same date", {{"If-Modified-Since", std::string(kModifiedText)}}, 304, ""},
      {"later date", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, ""},
      {"earlier date", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, kScript},
      {"RFC 850 date", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
      {"asctime date", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
      {"unparsable date", {{"If-Modified-Since", "yesterday"}}, 200, kScript},
      {"If-None-Match wins",
       {{"If-Modified-Since", std::string(kModifiedText)}, {"If-None-Match", "\"x\""}},
       200,
       kScript},
      {"first bytes", {{"Range", "bytes=0-6"}}, 206, "console", "bytes 0-6/" + size},
      {"open end", {{"Range", "bytes=8-"}}, 206, kScript.substr(8), "bytes 8-24/" + size},
      {"suffix", {{"Range", "bytes=-3"}}, 206, kScript.substr(22), "bytes 22-24/" + size},
      {"end past size", {{"Range", "bytes=0-999"}}, 206, kScript, "bytes 0-24/" + size},
      {"start past size",
       {{"Range", "bytes=999-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */" + size},
      {"empty suffix",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */" + size},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, kScript},
      {"reversed range", {{"Range", "bytes=5-2"}}, 200, kScript},
      {"other unit", {{"Range", "items=0-1"}}, 200, kScript},
      {"If-Range matches",
       {{"Range", "bytes=0-6"}, {"If-Range", std::string(kModifiedText)}},
       206,
       "console",
       "bytes 0-6/" + size},
      {"If-Range stale",
       {{"Range", "bytes=0-6"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       kScript},
  };
  ASSERT_EQ(kScript.size(), 25u);
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = handlers_.at("spa")(get("/app.js", c.headers));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.value("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(response.headers.value("Last-Modified"), kModifiedText);
    }
    if (c.status == 304) {
      EXPECT_FALSE(response.headers.has("Content-Type"));
    }
    EXPECT_EQ(response.headers.value("X-Frame-Options"), "DENY");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(response.headers.value("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.headers.value("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST_F(StaticFilesTest, IfModifiedSinceOnlyAppliesToGetAndHead) {
  Request request = get("/app.js", {{"If-Modified-Since", std::string(kModifiedText)}});
  request.method = "HEAD";
  EXPECT_EQ(handlers_.at("spa")(request).status, 304);
  request.method = "POST";
  EXPECT_EQ(handlers_.at("spa")(request).status, 200);
}

// What a file body holds: the bytes the writer will read from disk.
std::string fileBodyText(const Response& response) {
  if (!response.file) return {};
  std::string text(response.file->length, '\0');
  ssize_t got = ::pread(response.file->file->descriptor(), text.data(), text.size(),
                        static_cast<off_t>(response.file->offset));
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return text;
}

struct LargeFileCase {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string contentType;
  size_t offset;
  size_t length;
};

// A large file stays on disk: the answer holds the open file and the range to write, never
// the content, whatever the file's size.
TEST_F(StaticFilesTest, LargeFilesAreLeftOnDisk) {
  std::string bundle = "<!doctype html>";
  for (size_t i = 0; bundle.size() < 300 * 1024; ++i) bundle += std::to_string(i * 7919) + ";";
  writeFile(base_ / "frontend/build/bundle", bundle);
  writeFile(base_ / "frontend/build/bundle.js", bundle);
  const size_t size = bundle.size();
  const std::string js = "text/javascript; charset=utf-8";
  const LargeFileCase cases[] = {
      {"/bundle.js", {}, 200, js, 0, size},
      {"/bundle", {}, 200, "text/html; charset=utf-8", 0, size},
      {"/bundle.js", {{"Range", "bytes=100000-199999"}}, 206, js, 100000, 100000},
      {"/bundle.js", {{"Range", "bytes=-10"}}, 206, js, size - 10, 10},
      {"/bundle.js", {{"Range", "bytes=70000-"}}, 206, js, 70000, size - 70000},
      {"/bundle.js", {{"Range", "bytes=0-1,4-5"}}, 200, js, 0, size},
  };
  for (const LargeFileCase& c : cases) {
    SCOPED_TRACE(c.path + " " + testing::PrintToString(c.headers));
    Response response = handlers_.at("spa")(get(c.path, c.headers));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.value("Content-Type"), c.contentType);
    EXPECT_EQ(response.headers.value("Last-Modified"), kModifiedText);
    EXPECT_TRUE(response.body.empty());
    ASSERT_TRUE(response.file.has_value());
    EXPECT_EQ(response.bodyLength(), c.length);
    EXPECT_EQ(fileBodyText(response), bundle.substr(c.offset, c.length));
  }
  Response unchanged =
      handlers_.at("spa")(get("/bundle.js", {{"If-Modified-Since", std::string(kModifiedText)}}));
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_FALSE(unchanged.file.has_value());
  Response refused = handlers_.at("spa")(get("/bundle.js", {{"Range", "bytes=400000-"}}));
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.headers.value("Content-Range"), "bytes */" + std::to_string(size));
  EXPECT_FALSE(refused.file.has_value());
}

TEST_F(StaticFilesTest, MissingPlaceholderIsNotFound) {
  fs::create_directories(base_ / "empty/img");
  Response response = spaStaticHandler((base_ / "empty").string())(get("/img/anything"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
}

TEST_F(StaticFilesTest, RefusesFilesTooLargeToHoldInMemory) {
  { std::ofstream touch(base_ / "frontend/build/huge.bin"); }
  fs::resize_file(base_ / "frontend/build/huge.bin", (uintmax_t{64} << 20) + 1);  // sparse
  Response response = handlers_.at("spa")(get("/huge.bin"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "500 Internal Server Error\n");
}

TEST_F(StaticFilesTest, PermissionFailures) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile(base_ / "frontend/build/private.txt", "private\n");
  fs::permissions(base_ / "frontend/build/private.txt", fs::perms::none);
  Response forbidden = handlers_.at("spa")(get("/private.txt"));
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "403 Forbidden\n");

  writeFile(base_ / "frontend/build/locked/page.html", "locked\n");
  fs::permissions(base_ / "frontend/build/locked", fs::perms::none);
  Response failed = handlers_.at("spa")(get("/locked/page.html"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Permission denied\n");
}

// A date that names no instant is ignored, as an unreadable header is, rather than rolled
// over by timegm into another date: "31 Nov" is no 1 December, "-1:00" no hour before midnight.
TEST(HttpDateTest, ReadsOnlyDatesThatExist) {
  struct Case {
    const char* text;
    std::optional<std::time_t> expected;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", kModified},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kModified},
      {"Tue Nov 14 22:13:20 2023", kModified},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Thu, 31 Nov 2023 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 15 Nov 2023 -1:00:00 GMT", std::nullopt},
      {"Wed, 15 Nov 2023 00:-1:00 GMT", std::nullopt},
      {"Wed, 15 Nov 2023 00:00:-1 GMT", std::nullopt},
      {"Wed Nov 15 -1:00:00 2023", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tunelark::http
