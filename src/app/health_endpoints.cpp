#include "app/health_endpoints.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/metrics.h"

namespace tunelark::app {
namespace {

http::Response notFound() {
  http::Response response;
  response.status = 404;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = "404 page not found\n";
  return response;
}

// Resident and virtual size from /proc/self/statm, in bytes; zeros where it cannot be read.
std::pair<double, double> processMemory() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  double resident = 0;
  if (!(statm >> pages >> resident)) return {0, 0};
  double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  return {resident * pageSize, pages * pageSize};
}

}  // namespace

http::Handler healthHandler(store::Database& db, store::Cache& cache) {
  return [&db, &cache](const http::Request& request) {
    if (request.path != "/healthz") return notFound();
    bool database = db.query("SELECT 1").ok();
    bool cached = cache.ping().ok();
    auto word = [](bool ok) { return ok ? "\"ok\"" : "\"failing\""; };
    http::Response response;
    response.status = database && cached ? 200 : 503;
    response.headers.set("Content-Type", "application/json");
    response.headers.set("Cache-Control", "no-store");
    response.body = std::string("{\"status\":") + word(database && cached) +
                    ",\"database\":" + word(database) + ",\"cache\":" + word(cached) + "}";
    return response;
  };
}

http::Handler metricsHandler(store::Database& db) {
  return [&db](const http::Request& request) {
    if (request.path != "/metrics") return notFound();
    double open = static_cast<double>(db.openConnections());
    double idle = static_cast<double>(db.idleConnections());
    auto [resident, virtualSize] = processMemory();
    std::vector<metrics::Sample> samples = {
        {"tunelark_db_pool_in_use", "Database connections borrowed now.", "gauge", open - idle},
        {"tunelark_db_pool_open", "Database connections open now, borrowed or idle.", "gauge",
         open},
        {"tunelark_db_pool_waits_total",
         "Borrows that waited because every database connection was in use.", "counter",
         static_cast<double>(db.poolWaits())},
        {"tunelark_db_pool_reads_in_use",
         "Database connections borrowed now by requests that only read.", "gauge",
         static_cast<double>(db.readsInUse())},
        {"tunelark_db_pool_timeouts_total",
         "Borrows that found no database connection within DB_BORROW_TIMEOUT; each request "
         "refused so was answered 503.",
         "counter", static_cast<double>(db.borrowTimeouts())},
        {"tunelark_db_pool_refused_total",
         "New database sessions the server refused as too many; the pool waited for one in use.",
         "counter", static_cast<double>(db.refusedOpens())},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", resident},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", virtualSize},
    };
    http::Response response;
    response.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.headers.set("Cache-Control", "no-store");
    response.body = metrics::renderPrometheus(samples);
    return response;
  };
}

}  // namespace tunelark::app
