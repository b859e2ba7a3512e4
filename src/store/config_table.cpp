#include "store/config_table.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tunelark::store {

// Keys compare exactly, as stored: the column's collation pads with spaces, under which
// "REGISTRATION_ENABLED " would name the row REGISTRATION_ENABLED while the cache, which
// compares exactly, keeps the two apart. The binary comparison makes the match exact; the
// plain one beside it lets the primary key serve the look-up.

Result<std::map<std::string, std::string>> getAllConfigs(Database& db) {
  auto result = db.query("SELECT `key`, `value` FROM `config`");
  if (!result.ok()) {
    logf("Failed to fetch config: {}", result.error().message);
    return Error{"Failed to fetch configs"};
  }
  std::map<std::string, std::string> configs;
  for (const Row& row : result->rows) {
    // A NULL cannot be read as text; the table forbids it, but a hand-edited schema may not.
    if (row.values.size() < 2 || !row[0].has_value() || !row[1].has_value()) {
      logLine("Failed to fetch config: a row of `config` holds NULL");
      return Error{"Failed to fetch configs"};
    }
    configs.insert_or_assign(*row[0], *row[1]);
  }
  return configs;
}

Result<std::string> getConfigValue(Database& db, std::string_view key) {
  auto result =
      db.query("SELECT `value` FROM `config` WHERE `key` = ? AND `key` = CAST(? AS BINARY)",
               {std::string(key), std::string(key)});
  if (!result.ok()) return std::string();
  if (result->rows.empty()) return Error{"Config key doesn't exist"};
  return result->rows[0].text(0);
}

Status updateConfigValue(Database& db, std::string_view key, std::string_view value) {
  auto result =
      db.query("UPDATE `config` SET `value` = ? WHERE `key` = ? AND `key` = CAST(? AS BINARY)",
               {std::string(value), std::string(key), std::string(key)});
  if (!result.ok()) {
    printText(fmt::format("Failed to update config: {}", result.error().message));
    return Error{"Failed to update config value."};
  }
  return {};
}

}  // namespace tunelark::store
