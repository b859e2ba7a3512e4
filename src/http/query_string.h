// The service's one reader of query strings and form bodies
// (application/x-www-form-urlencoded): "&"-separated name=value pairs, "+" a blank, "%XX" a
// byte. A pair that does not decode (a "%" without two hexadecimal digits) or that holds a
// ";" (once a separator too, so refused rather than guessed at) is skipped, as are empty
// pairs, so a body that begins with a stray "&" reads as if it did not. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tunelark::http {

class QueryString {
 public:
  using Pair = std::pair<std::string, std::string>;

  // REQUIRES: `raw` is the undecoded query (without "?") or form body.
  static QueryString parse(std::string_view raw);

  // The first value of the name (case-sensitive), or nothing; a name without "=" has the
  // empty value. Constant time: a form of many pairs asked for many names costs no more
  // than its length.
  std::optional<std::string> first(std::string_view name) const;
  // The first value of the name, or the empty text.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }

  // Every pair in order, repeats kept. Of a temporary, by value, so that a range-for over
  // QueryString::parse(…).pairs() stays valid.
  const std::vector<Pair>& pairs() const& { return pairs_; }
  std::vector<Pair> pairs() && { return std::move(pairs_); }

 private:
  std::vector<Pair> pairs_;
  std::unordered_map<std::string, size_t> firstOf_;  // name -> index in pairs_
};

// Form decoding of one name or value; nothing for a "%" not followed by two hexadecimal
// digits.
std::optional<std::string> unescapeQueryPart(std::string_view text);

}  // namespace tunelark::http
