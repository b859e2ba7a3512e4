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

namespace {

http::Response serverInfoAnswer(const std::string& registration) {
  boost::json::object info;
  info["version"] = kServerVersion;
  info["registration_enabled"] = registration;
  return http::jsonAnswer(info);
}

}  // namespace

http::Response getServerInfo(store::Cache& cache, store::Database& db) {
  auto registration = readRegistrationEnabled(cache, db);
  if (!registration) return http::throwOkError(registration.error().message);
  return serverInfoAnswer(*registration);
}

void cachedServerInfoSoon(store::AsyncCache& cache, EventLoop& loop,
                          std::function<void(std::optional<http::Response>)> done) {
  cache.getRedisVal(loop, "REGISTRATION_ENABLED",
                    [done = std::move(done)](const std::string& value) {
                      if (value.empty()) {
                        done(std::nullopt);
                      } else {
                        done(serverInfoAnswer(value));
                      }
                    });
}

}  // namespace tunelark::reads
