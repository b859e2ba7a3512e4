// The one reader of query strings and form bodies.
#include "http/query_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunelark::http {
namespace {

TEST(QueryStringTest, ReadsPairsAsFormsAreWritten) {
  struct Case {
    std::string raw;
    std::vector<QueryString::Pair> pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      // A body that begins with a stray "&", as some players send theirs.
      {"&s=x&a[0]=A", {{"s", "x"}, {"a[0]", "A"}}},
      {"t=Sour+Times&b=%C3%A9t%C3%A9", {{"t", "Sour Times"}, {"b", "\xC3\xA9t\xC3\xA9"}}},
      {"key&empty=", {{"key", ""}, {"empty", ""}}},
      {"bad=%G1&half=%4&ok=1", {{"ok", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a%5B0%5D=x", {{"a[0]", "x"}}},
      {"nul=%00", {{"nul", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryString::parse(c.raw).pairs(), c.pairs) << c.raw;
  }
  auto repeated = QueryString::parse("k=first&k=second");
  EXPECT_EQ(repeated.first("k"), "first");
  EXPECT_EQ(repeated.value("missing"), "");
  EXPECT_FALSE(repeated.has("K"));
}

}  // namespace
}  // namespace tunelark::http
