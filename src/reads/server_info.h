// The server information endpoint: version and registration switch, read through the cache.
// Stateless; safe from any thread.
#pragma once

#include <optional>

#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::reads {

inline constexpr const char* kServerVersion = "0.1.0";

// The value of REGISTRATION_ENABLED from the cache, else from the settings table (then
// cached for 24 hours). Error "Error fetching serverinfo" when the setting has no row.
Result<std::string> readRegistrationEnabled(store::Cache& cache, store::Database& db);

http::Response getServerInfo(store::Cache& cache, store::Database& db);

// The same answer when the cache holds the switch, nothing otherwise: one cache read and no
// database, so it may run where blocking is not allowed.
std::optional<http::Response> cachedServerInfo(store::Cache& cache);

}  // namespace tunelark::reads
