#include "app/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "accounts/password_reset.h"
#include "accounts/users.h"
#include "app/dotenv.h"
#include "app/link_wiring.h"
#include "app/request_metrics.h"
#include "app/route_table.h"
#include "app/settings.h"
#include "base/log.h"
#include "base/metrics.h"
#include "catalogue/artwork.h"
#include "http/rate_limiter.h"
#include "http/server.h"
#include "ingest/navidrome.h"
#include "ingest/spotify.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/usable_cores.h"
#include "reads/statistics.h"
#include "store/cache.h"
#include "store/database.h"
#include "store/migrations.h"
#include "worker/background_worker.h"

namespace tunelark::app {
namespace {

// Start-up checks that fail abort with this status; fatal log lines exit with 1.
constexpr int kAbortStatus = 2;
constexpr auto kShutdownGrace = std::chrono::seconds(10);

[[noreturn]] void abortStart(std::string_view message) { fatal(message, kAbortStatus); }

// Every connection holds a descriptor, for up to the idle limit; the soft limit that service
// managers give by default (1024) would let about a thousand idle clients lock everyone out.
// Nothing in the process uses select(), which is what the low default protects.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logf("Could not raise the open-file limit: {}", std::strerror(errno));
  }
}

std::unique_ptr<store::Database> InitDb(const Settings& settings) {
  auto db = store::Database::open(settings.database);
  if (!db) abortStart(db.error().message);
  printLine("Checking database migrations");
  auto report = store::applyMigrations(**db, settings.migrationsDirectory);
  if (report.error) {
    switch (report.error->stage) {
      case store::MigrationError::Stage::kAttach:
        fatal(fmt::format("Unable to run migrations! {}", report.error->cause), 1);
      case store::MigrationError::Stage::kSource:
        abortStart(fmt::format("Error fetching DB Migrations {}", report.error->cause));
      case store::MigrationError::Stage::kRun:
        abortStart(fmt::format("Error running DB Migrations {}", report.error->cause));
    }
  }
  printLine(report.outcome == store::MigrationOutcome::kNoChange ? "Database already up to date"
                                                                 : "Database migrations complete");
  return std::move(*db);
}

std::unique_ptr<store::Cache> InitRedis(const Settings& settings) {
  auto cache = store::Cache::connect(settings.cache);
  if (!cache) abortStart(cache.error().message);
  printLine("Redis connected");
  return std::move(*cache);
}

// What the background jobs work with, and the worker that runs them. Built after the
// database and the cache, and ended before them.
struct BackgroundWork {
  BackgroundWork(const Settings& settings, store::Database& db, store::Cache& cache)
      : links(settings, db, cache),
        spotifyPoller(links.spotify),
        artwork(links.spotify, settings.DataDirectory),
        worker(
            {
                {"spotify",
                 [this](std::stop_token stop) { spotifyPoller.updateSpotifyData(stop); }},
                {"navidrome",
                 [this](std::stop_token stop) {
                   ingest::updateNavidromeData(links.navidrome, stop);
                 }},
            },
            {
                {"reset tokens", [&db](std::stop_token) { accounts::clearOldResetTokens(db); }},
                {"artwork",
                 [this, &db, user = settings.artworkSpotifyUser](std::stop_token stop) {
                   // Without an active account of that name the record stays empty, and the
                   // import finds no Spotify link.
                   auto borrowed = accounts::getUserByUsername(db, user);
                   auto imported = artwork.updateImageDataFromSpotify(
                       borrowed ? *borrowed : accounts::User{}, stop);
                   if (!imported.ok() && imported.error().code != catalogue::kArtworkBusy) {
                     metrics::countJobFailure("artwork");
                   }
                 }},
            }) {}

  LinkWiring links;
  ingest::SpotifyPoller spotifyPoller;
  catalogue::ArtworkImporter artwork;
  worker::BackgroundWorker worker;
};

}  // namespace

int runService() {
  // A peer that closes its socket must not end the process while a library writes to it.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // The shared values exist before anything else runs; the limiters' registries start empty.
  http::Limiters limiters;

  printLine("Starting tunelark");
  auto file = loadDotenv(".env");
  if (!file) fatal("Error loading .env file", 1);
  const EnvironmentFile& fileVariables = *file;
  auto lookup = [&fileVariables](std::string_view name) -> std::string {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) return value;
    auto found = fileVariables.find(name);
    return found == fileVariables.end() ? std::string() : found->second;
  };
  auto settings = readSettings(lookup);
  if (!settings) abortStart(settings.error().message);

  auto db = InitDb(*settings);
  auto cache = InitRedis(*settings);

  std::unique_ptr<BackgroundWork> background;
  if (settings->DevMode) {
    printLine("Running in DevMode. No background workers running");
  } else {
    background = std::make_unique<BackgroundWork>(*settings, *db, *cache);
    background->worker.StartBackgroundWorkers();
  }

  reads::Statistics statistics(*db, *cache);
  Services services{*settings, *db, *cache, limiters, statistics};
  http::Router router = buildRouter(services);
  unsigned cores = std::max(2u, platform::usableCores());
  http::ServerOptions options;
  options.port = settings->Port;
  options.ioThreads = cores;
  options.handlerThreads = std::max(32u, cores * 2);
  RequestMetrics requestMetrics(router.apiRoutes(),
                                {"/api", "/img", "/docs", "/healthz", "/metrics", "/"});
  http::Server server(options, [&router, &requestMetrics](http::Request& request) {
    return requestMetrics.observe(request, router.dispatch(request));
  });

  printLine(fmt::format("Tunelark listening on port {}", settings->Port));
  if (auto started = server.start(); !started) fatal(started.error().message, 1);
  auto stopped = server.waitForStopSignal();

  server.stop(kShutdownGrace);
  if (background) background->worker.EndBackgroundWorkers();
  statistics.stop();
  cache->close();
  db->close();
  if (!stopped) fatal(stopped.error().message, 1);
  return 0;
}

}  // namespace tunelark::app
