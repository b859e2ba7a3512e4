#include "reads/server_info.h"

#include <boost/json/object.hpp>

#include "http/responses.h"
#include "store/config_table.h"

namespace tunelark::reads {

Result<std::string> readRegistrationEnabled(store::Cache& cache, store::Database& db) {
  std::string value = cache.getRedisVal("REGISTRATION_ENABLED");
  if (!value.empty()) return value;
  auto stored = store::getConfigValue(db, "REGISTRATION_ENABLED");
  if (!stored) return Error{"Error fetching serverinfo"};
  (void)cache.setRedisVal("REGISTRATION_ENABLED", *stored);
  return std::move(*stored);
}

http::Response getServerInfo(store::Cache& cache, store::Database& db) {
  auto registration = readRegistrationEnabled(cache, db);
  if (!registration) return http::throwOkError(registration.error().message);
  boost::json::object info;
  info["version"] = kServerVersion;
  info["registration_enabled"] = *registration;
  return http::jsonAnswer(info);
}

}  // namespace tunelark::reads
