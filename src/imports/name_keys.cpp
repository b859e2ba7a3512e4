#include "imports/name_keys.h"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

namespace tunelark::imports {

std::string nameKeySql(std::string_view column) {
  // The same expression as the dry run's probe (catalogue/catalogue_probe.cpp), so both runs
  // tell names apart alike.
  return fmt::format(
      "WEIGHT_STRING(CONVERT(TRIM(TRAILING ' ' FROM {}) USING utf8mb4) COLLATE "
      "utf8mb4_unicode_520_ci)",
      column);
}

Status NameKeys::learn(std::span<const std::string_view> names, store::Transaction& tx) {
  std::vector<std::string_view> unknown;
  std::unordered_set<std::string_view> asked;
  for (auto name : names) {
    if (!keys_.contains(name) && asked.insert(name).second) unknown.push_back(name);
  }
  if (unknown.empty()) return {};
  // One row per name, numbered, since a union's rows come in no promised order.
  const std::string each = nameKeySql("LEFT(?, 512)");
  std::string sql;
  std::vector<store::SqlParam> params;
  params.reserve(unknown.size());
  for (size_t i = 0; i < unknown.size(); ++i) {
    sql += fmt::format("{}SELECT {}, {}", i == 0 ? "" : " UNION ALL ", i, each);
    params.emplace_back(std::string(unknown[i]));
  }
  auto result = tx.query(sql, params);
  if (!result) return result.error();
  for (const auto& row : result->rows) {
    auto index = row.integer(0);
    if (!index || *index < 0 || static_cast<size_t>(*index) >= unknown.size()) continue;
    keys_.emplace(std::string(unknown[static_cast<size_t>(*index)]), row.text(1));
  }
  return {};
}

const std::string& NameKeys::of(std::string_view name) const {
  static const std::string kUnknown;
  auto found = keys_.find(name);
  return found == keys_.end() ? kUnknown : found->second;
}

}  // namespace tunelark::imports
