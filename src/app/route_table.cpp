#include "app/route_table.h"

#include "http/responses.h"
#include "http/static_handlers.h"
#include "reads/server_info.h"

namespace tunelark::app {

http::Router buildRouter(const Services& services) {
  auto& db = services.db;
  auto& cache = services.cache;
  const auto& settings = services.settings;

  // Tried in this order; the first route whose path and method match wins.
  std::vector<http::ApiRoute> api = {
      {"GET", "/serverinfo", [&](const http::Request&) { return reads::getServerInfo(cache, db); }},
  };

  std::vector<http::PrefixRoute> prefixes = {
      {"/api", nullptr},
      {"/img", http::spaStaticHandler(settings.DataDirectory)},
      {"/docs/", http::apiDocHandler(settings.ApiDocsDirectory, "index.html")},
      {"/docs", http::apiDocRedirectHandler()},
      {"/", http::spaHandler(settings.FrontendDirectory + "/build", "index.html")},
  };
  return http::Router(std::move(api), std::move(prefixes));
}

}  // namespace tunelark::app
