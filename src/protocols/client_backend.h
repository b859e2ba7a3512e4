// What the Last.fm 2.0 and Audioscrobbler 1.2 handlers read and write outside themselves: the
// accounts that their passwords, keys and sessions name, the listens they store and the
// now-playing entries they report. The service's backend runs on the pool and the cache
// (PoolClientBackend); the fuzz target hands in one that keeps an account in memory, so that
// the handlers' checks and readers run without a database. Implementations are safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/users.h"
#include "base/clock.h"
#include "base/result.h"
#include "ingest/listen_record.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::protocols {

class ClientBackend {
 public:
  virtual ~ClientBackend() = default;

  // The active account of that name or UUID; nothing when there is none. A failed read is an
  // error, which the protocols answer as a temporary failure.
  virtual Result<std::optional<accounts::User>> userByUsername(std::string_view username) = 0;
  virtual Result<std::optional<accounts::User>> userByUuid(std::string_view uuid) = 0;

  // The current ingest token of the active account `uuid`; nothing when there is no such
  // account or it has no token. A failed read is an error.
  virtual Result<std::optional<std::string>> activeToken(std::string_view uuid) = 0;

  // As ingest::storeListens.
  virtual ingest::BatchOutcome storeListens(const std::vector<ingest::ListenRecord>& records) = 0;

  // As protocols::setPlayingNow.
  virtual void setPlayingNow(std::string_view userUuid, const boost::json::object& trackMetadata,
                             std::optional<std::chrono::seconds> length, std::string_view source,
                             WallTime at) = 0;
};

// The backend of the service: MariaDB through the pool, the now-playing store in the cache.
class PoolClientBackend final : public ClientBackend {
 public:
  PoolClientBackend(store::Database& db, store::Cache& cache) : db_(db), cache_(cache) {}

  Result<std::optional<accounts::User>> userByUsername(std::string_view username) override;
  Result<std::optional<accounts::User>> userByUuid(std::string_view uuid) override;
  Result<std::optional<std::string>> activeToken(std::string_view uuid) override;
  ingest::BatchOutcome storeListens(const std::vector<ingest::ListenRecord>& records) override;
  void setPlayingNow(std::string_view userUuid, const boost::json::object& trackMetadata,
                     std::optional<std::chrono::seconds> length, std::string_view source,
                     WallTime at) override;

 private:
  store::Database& db_;
  store::Cache& cache_;
};

}  // namespace tunelark::protocols
