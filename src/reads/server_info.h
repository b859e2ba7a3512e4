// The server information endpoint: version and registration switch, read through the cache.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <optional>

#include "base/event_loop.h"
#include "http/message.h"
#include "store/async_cache.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::reads {

inline constexpr const char* kServerVersion = "0.1.0";

// The value of REGISTRATION_ENABLED from the cache, else from the settings table (then
// cached for 24 hours). Error "Error fetching serverinfo" when the setting has no row.
Result<std::string> readRegistrationEnabled(store::Cache& cache, store::Database& db);

http::Response getServerInfo(store::Cache& cache, store::Database& db);

// The same answer when the cache holds the switch, without blocking: reads it on the loop's
// own cache connection and calls `done` once, on the loop's thread, with the answer, or with
// nothing when the cache does not hold it or cannot answer (then getServerInfo answers).
void cachedServerInfoSoon(store::AsyncCache& cache, EventLoop& loop,
                          std::function<void(std::optional<http::Response>)> done);

}  // namespace tunelark::reads
