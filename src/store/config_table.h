// The settings table `config`: key/value texts an administrator changes at run time.
// Keys match byte for byte, as stored: "KEY " does not name the row "KEY". Stateless functions
// on the shared pool, never inside a transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::store {

// Every row as a map. On failure logs "Failed to fetch config: <cause>" and returns
// "Failed to fetch configs".
Result<std::map<std::string, std::string>> getAllConfigs(Database& db);

// The value of one key; "Config key doesn't exist" when no row has it. A database failure
// gives the empty text and no error.
Result<std::string> getConfigValue(Database& db, std::string_view key);

// Updates one row. A key without a row changes nothing and is no error. On failure writes
// "Failed to update config: <cause>" to standard output and returns
// "Failed to update config value.".
Status updateConfigValue(Database& db, std::string_view key, std::string_view value);

}  // namespace tunelark::store
