/*
 * Pins the small answer builders, the header name comparison and the JSON helpers down to single
 * bytes. No socket or router is involved: each test calls functions directly and looks at what
 * comes back. Decoding leads into reading, since a RecordReader is built on the object that
 * decodeJson returns, and both report bad input through ok() instead of an exception.
 */
#include "http/responses.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "http/json.h"

namespace tunelark::http {
namespace {

// Header names compare as the "C" locale's tolower folds them: ASCII letters only, every
// other byte as itself.
TEST(HeaderNameTest, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      // The count constructor makes a one-byte string even for byte 0, so all 65,536 pairs are
      // compared, the NUL byte included.
      std::string a(1, static_cast<char>(x)), b(1, static_cast<char>(y));
      bool expected = std::tolower(x) == std::tolower(y);
      ASSERT_EQ(equalsIgnoreCase(a, b), expected) << x << " " << y;
    }
  }
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoreCase("Content-Length", "Content-Lengt"));
  // The explicit length 3 keeps the byte after the NUL. A comparison that stopped at the NUL would
  // see "a" twice and call them equal.
  EXPECT_FALSE(equalsIgnoreCase(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ResponsesTest, EnvelopesByteForByte) {
  struct Case {
    const char* name;
    Response response;
    int status;
    std::string body;
    bool plainText;
  };
  // Two shapes are told apart: the plain text answers end in a newline and carry both headers,
  // while the JSON ones have no newline and leave Content-Type unset. An empty error text drops
  // its key, which gives {}.
  const Case cases[] = {
      {"unauthorized", throwUnauthorized("Invalid JWT Token"), 401,
       "{\"error\":\"Invalid JWT Token\"}\n", true},
      {"bad request", throwBadReq("Bad"), 400, "{\"error\":\"Bad\"}\n", true},
      {"ok error", throwOkError("Failed"), 200, R"({"error":"Failed"})", false},
      {"ok error empty", throwOkError(""), 200, "{}", false},
      {"ok message", throwOkMessage("success"), 200, R"({"message":"success"})", false},
      {"escapes", throwOkMessage("a&b<c>"), 200, R"({"message":"a\u0026b\u003cc\u003e"})", false},
      {"invalid json", throwInvalidJson(), 400, R"({"error":"Invalid JSON"})", false},
      {"not found", notFound(), 404, "404 page not found\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.name;
    EXPECT_EQ(c.response.body, c.body) << c.name;
    EXPECT_EQ(c.response.headers.has("Content-Type"), c.plainText) << c.name;
    if (c.plainText) {
      EXPECT_EQ(c.response.headers.value("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(c.response.headers.value("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

TEST(JsonTest, EncodingEscapesHtmlAndLineSeparators) {
  boost::json::object object;
  object["z"] = "<\xE2\x80\xA8\xE2\x80\xA9 é>";
  object["a"] = 1;
  EXPECT_EQ(encodeJson(object), R"({"z":"\u003c\u2028\u2029 é\u003e","a":1})");
}

TEST(JsonTest, TimesInUtcWithoutTrailingZeros) {
  using namespace std::chrono;
  auto base = sys_days{year{2021} / 8 / 15} + hours{10} + minutes{11} + seconds{12};
  EXPECT_EQ(formatTime(base), "2021-08-15T10:11:12Z");
  EXPECT_EQ(formatTime(base + milliseconds{500}), "2021-08-15T10:11:12.5Z");
  // 120 microseconds are .000120 of a second: only the last zero goes, the leading ones carry the
  // value.
  EXPECT_EQ(formatTime(base + microseconds{120}), "2021-08-15T10:11:12.00012Z");
}

TEST(JsonTest, DecodeJsonReadsTheFirstValueOnly) {
  struct Case {
    std::string body;
    bool ok;
    size_t members;
  };
  // A bare null counts as an empty object, but an array, a string, empty input or a cut-off object
  // fails.
  const Case cases[] = {
      {R"({"a":1})", true, 1}, {R"({"a":1} trailing garbage)", true, 1},
      {"null", true, 0},       {" {} ", true, 0},
      {"[1,2]", false, 0},     {"[1]", false, 0},
      {"", false, 0},          {"\"text\"", false, 0},
      {"{\"a\":", false, 0},   {"{'a':1}", false, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeJson(c.body);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    if (decoded.ok()) {
      EXPECT_EQ(decoded->size(), c.members) << c.body;
    }
  }
  auto decoded = decodeJson(R"({"a":1})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->at("a").to_number<double>(), 1.0);
}

TEST(JsonTest, RecordReaderMatchesKeysWithoutCaseAndFailsOnWrongType) {
  auto object = decodeJson(R"({"USERNAME":"a","username":"b","Extra":1,"Password":null})");
  ASSERT_TRUE(object.ok());
  // The preset value shows that a null member leaves its target as it was without failing the
  // reader.
  std::string username, password = "kept";
  RecordReader reader(*object);
  reader.text("username", username).text("password", password);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(username, "b");
  EXPECT_EQ(password, "kept");

  auto wrong = decodeJson(R"({"username":5})");
  RecordReader failing(*wrong);
  failing.text("username", username);
  EXPECT_FALSE(failing.ok());
}

}  // namespace
}  // namespace tunelark::http
