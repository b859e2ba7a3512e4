// The route table: every API route with its method, limiter and guard, then the prefix
// routes for /api, artwork, documentation and the front-end.
#pragma once

#include "app/settings.h"
#include "http/rate_limiter.h"
#include "http/router.h"
#include "reads/statistics.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::app {

struct Services {
  const Settings& settings;
  store::Database& db;
  store::Cache& cache;
  http::Limiters& limiters;
  reads::Statistics& statistics;
};

http::Router buildRouter(const Services& services);

}  // namespace tunelark::app
