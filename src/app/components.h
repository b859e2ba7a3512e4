// The composition root: every long-lived object of the service, built once at start from the
// settings, the pool and the cache, and shared by the route table and the background jobs.
// Members are declared in the order they are built; later ones refer to earlier ones, so the
// object is neither copyable nor movable. Every member is safe for concurrent use as its own
// header says, so one Components serves every handler thread and the worker.
#pragma once

#include <string>
#include <vector>

#include "accounts/account_services.h"
#include "accounts/password_hasher.h"
#include "accounts/password_reset.h"
#include "app/settings.h"
#include "base/admission_bound.h"
#include "base/clock.h"
#include "http/rate_limiter.h"
#include "imports/import_routes.h"
#include "imports/import_runner.h"
#include "ingest/navidrome.h"
#include "ingest/spotify.h"
#include "platform/crypto.h"
#include "platform/dns_mx.h"
#include "platform/http_client.h"
#include "platform/mail.h"
#include "protocols/client_backend.h"
#include "reads/statistics.h"
#include "store/async_cache.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::app {

// What start-up builds before the components: the settings, the two pools, the limiters'
// registries and the statistics snapshot.
struct Services {
  const Settings& settings;
  store::Database& db;
  store::Cache& cache;
  http::Limiters& limiters;
  reads::Statistics& statistics;
};

// The server's handler threads for `cores` cores: max(32, 2 x cores), at least two cores
// counted. The hasher and the outbound bound are sized from the same number.
unsigned handlerThreadsFor(unsigned cores);
// The cores of this machine, at least two.
unsigned machineCores();
// The server's I/O threads for `cores` cores: half of them, rounded up, and at least two.
unsigned ioThreadsFor(unsigned cores);

// The key of the secrets stored at rest: CREDENTIALS_KEY, or JWT_SECRET when that is empty.
std::string credentialsKey(const Settings& settings);

struct Components {
  // Ends the process with status 1 and the resolver's text when DNS_RESOLVER names no
  // usable name server.
  explicit Components(const Services& services);
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  const Settings& settings;
  store::Database& db;
  store::Cache& cache;
  http::Limiters& limiters;
  reads::Statistics& statistics;

  // The clocks of every bundle and route below.
  const WallClock wallClock = systemWallClock();
  const MonotonicClock monotonicClock = systemMonotonicClock();
  const unsigned ioThreads;
  const unsigned handlerThreads;
  const std::vector<std::string> reverseProxies;
  // The cache reads that wait on the I/O threads: one connection per I/O thread.
  store::AsyncCache asyncCache;

  platform::SecretBox secrets;
  // The one outbound client: the mail service, Subsonic servers and Spotify alike.
  platform::CurlHttpClient http;
  platform::SystemMxResolver mx;

  accounts::TokenSettings tokens;
  // Hashing may hold half of the handler threads, waits on outside services a quarter.
  accounts::PasswordHasher hasher;
  AdmissionBound outbound;
  accounts::AccountServices accounts;

  platform::SendGridMailer mailer;
  accounts::ResetServices reset;

  ingest::NavidromeServices navidrome;
  ingest::SpotifyServices spotify;

  // Two imports at once, eight more waiting; four exports at once, one per user.
  imports::ImportRunner importRunner;
  AdmissionBound exportsAtOnce{4, 1};
  imports::ImportServices imports;
  // What the Last.fm and Audioscrobbler handlers read and write.
  protocols::PoolClientBackend clientBackend{db, cache};
};

}  // namespace tunelark::app
