// The keys under which the catalogue compares names: two names are the same artist, album or
// track name exactly when their keys are equal (the text as stored, cut to 512 characters,
// trailing spaces ignored as the collation's padding ignores them, case and accents folded by
// utf8mb4_unicode_520_ci). The keys are the database's own weights, read in one statement for
// a whole batch, so the comparisons in memory agree with the look-ups' `name = ?`.
//
// Not thread-safe: one set of keys belongs to one import.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::imports {

// The key of a name column (`column` is SQL text the caller chose, never outside input).
std::string nameKeySql(std::string_view column);

class NameKeys {
 public:
  // Reads the keys of those of `names` not known yet, in one statement. A failed read returns
  // the database's error and leaves the keys known before.
  Status learn(std::span<const std::string_view> names, store::Transaction& tx);
  // REQUIRES: `name` was learned since the last forget().
  const std::string& of(std::string_view name) const;
  // Forgets every key, so that the memory kept does not grow with the import.
  void forget() { keys_.clear(); }
  size_t size() const { return keys_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> keys_;
};

}  // namespace tunelark::imports
