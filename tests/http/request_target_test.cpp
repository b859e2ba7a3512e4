/*
 * Checks how locateTarget splits a request target into a decoded path and a query left as sent.
 * The helper locate() runs it on a fresh Request and gathers what it left there, so each case
 * starts from empty fields. One test compares against a written table, the other against the URL
 * parser of Boost for each byte value.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/url/parse.hpp>

namespace tunelark::http {
namespace {

struct Located {
  bool ok;
  std::string target;
  std::string path;
  std::string query;
};

Located locate(std::string target) {
  Request request;
  request.target = std::move(target);
  bool ok = locateTarget(request);
  // On refusal the table expects the target unchanged, with path and query empty.
  return {ok, request.target, request.path, request.rawQuery};
}

TEST(RequestTargetTest, PathAndQueryOfEveryForm) {
  // Decoding is done once and nothing is tidied: "/%2F%3f" gives "//?", and "/a//b/./../c" keeps
  // its dots and double slash. The first question mark splits, later ones belong to the query, and
  // "+" stays a plus.
  const std::pair<std::string, Located> cases[] = {
      {"/", {true, "/", "/", ""}},
      {"/api/v1/nothing", {true, "/api/v1/nothing", "/api/v1/nothing", ""}},
      {"/a//b/./../c", {true, "/a//b/./../c", "/a//b/./../c", ""}},
      {"/a?", {true, "/a?", "/a", ""}},
      {"/a?b=1&c=2?d/e", {true, "/a?b=1&c=2?d/e", "/a", "b=1&c=2?d/e"}},
      {"/a%20b?q=%20+x", {true, "/a%20b?q=%20+x", "/a b", "q=%20+x"}},
      {"/a+b~c:d@e!$&'()*,;=", {true, "/a+b~c:d@e!$&'()*,;=", "/a+b~c:d@e!$&'()*,;=", ""}},
      {"/%2F%3f", {true, "/%2F%3f", "//?", ""}},
      {"/a#frag", {false, "/a#frag", "", ""}},
      {"/a b", {false, "/a b", "", ""}},
      {"/a\"b", {false, "/a\"b", "", ""}},
      {"/%zz", {false, "/%zz", "", ""}},
      {"/caf\xC3\xA9", {false, "/caf\xC3\xA9", "", ""}},
      {"http://x.example/p%20q?r=1", {true, "/p%20q?r=1", "/p q", "r=1"}},
      {"https://x.example", {true, "/", "/", ""}},
      {"ftp://x.example/p", {false, "ftp://x.example/p", "", ""}},
      {"*", {false, "*", "", ""}},
      {"", {false, "", "", ""}},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    Located got = locate(target);
    EXPECT_EQ(got.ok, expected.ok);
    EXPECT_EQ(got.target, expected.target);
    EXPECT_EQ(got.path, expected.path);
    EXPECT_EQ(got.query, expected.query);
  }
}

// Every printable ASCII character in the path and in the query gives what the URL parser
// gives, so that the quick way for plain targets changes nothing.
TEST(RequestTargetTest, EveryCharacterLocatesAsTheUrlParserDoes) {
  // Runs over all 256 byte values, so control characters, zero and bytes above ASCII must be
  // refused or accepted alike too.
  for (int c = 0; c < 256; ++c) {
    for (const std::string& target : {"/a" + std::string(1, static_cast<char>(c)) + "b",
                                      "/a?x" + std::string(1, static_cast<char>(c)) + "y"}) {
      SCOPED_TRACE(c);
      auto parsed = boost::urls::parse_origin_form(target);
      Located got = locate(target);
      // Fatal on a mismatch, since the lines below read the parsed value. Where both refuse there
      // is nothing more to compare.
      ASSERT_EQ(got.ok, parsed.has_value());
      if (!parsed) continue;
      EXPECT_EQ(got.path, parsed->path());
      // The parser's path() is decoded but encoded_query() is not, the same split that
      // locateTarget makes.
      EXPECT_EQ(got.query, std::string(parsed->encoded_query()));
    }
  }
}

}  // namespace
}  // namespace tunelark::http
