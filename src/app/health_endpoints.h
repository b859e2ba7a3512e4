// What a monitor asks: GET /healthz (is the service able to serve: do the database and the
// cache answer) and GET /metrics (the process's counters in the Prometheus text format).
// Neither is rate-limited, so a monitor polling often is never refused; neither shows a
// setting, an address or an error text. The handlers are safe to call from any thread.
#pragma once

#include "http/message.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::app {

// 200 {"status":"ok","database":"ok","cache":"ok"} when both answer; otherwise 503 with
// "failing" for each that does not and "status":"failing". Any other path than /healthz
// (the route matches by prefix) is 404 "404 page not found".
http::Handler healthHandler(store::Database& db, store::Cache& cache);

// 200 text/plain; version=0.0.4: every counter of base/metrics, the database pool's
// connections in use, open and waits, and the process's memory.
http::Handler metricsHandler(store::Database& db);

}  // namespace tunelark::app
