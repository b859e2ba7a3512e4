/*
 * Checks firstQueryValue: pairs are read from left to right, those with a bad escape or a
 * semicolon are skipped, and the first whose decoded name matches gives the value.
 */
#include "http/query_value.h"

#include <gtest/gtest.h>

namespace tunelark::http {
namespace {

TEST(QueryValueTest, FirstDecodedValue) {
  struct Case {
    const char* query;
    // Empty means the key is absent; "key" and "key=" both give an empty string.
    std::optional<std::string> key;
  } cases[] = {
      {"", std::nullopt},
      {"key=abc", "abc"},
      {"key=", ""},
      {"key", ""},
      {"a=1&key=abc&key=def", "abc"},
      {"key=%41b%63", "Abc"},
      {"key=a+b", "a b"},
      {"key=%zz&key=second", "second"},
      {"key=a;b&key=c", "c"},
      {"k%65y=abc", "abc"},
      {"keys=abc", std::nullopt},
      {"&&key=abc&", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstQueryValue(c.query, "key"), c.key) << c.query;
}

}  // namespace
}  // namespace tunelark::http
