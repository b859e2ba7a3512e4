#include "app/startup.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "accounts/password_reset.h"
#include "accounts/users.h"
#include "app/components.h"
#include "app/dotenv.h"
#include "app/request_metrics.h"
#include "app/route_table.h"
#include "app/settings.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/client_share.h"
#include "http/rate_limiter.h"
#include "http/server.h"
#include "imports/import_routes.h"
#include "ingest/artwork.h"
#include "ingest/navidrome.h"
#include "ingest/spotify.h"
#include "protocols/listenbrainz.h"
#include "protocols/listenbrainz_submit.h"
#include "reads/period_counts.h"
#include "reads/statistics.h"
#include "store/cache.h"
#include "store/cluster_lock.h"
#include "store/database.h"
#include "store/lease_fence.h"
#include "store/migrations.h"
#include "worker/background_worker.h"
#include "worker/job_lease.h"
#include "worker/leased_job.h"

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

// Uploads and exports live only as long as their request or import; what a process that
// ended without cleaning up left behind is removed before this one serves.
void removeLeftUploads(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("upload-") || name.starts_with("export-")) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

// The server's own account of itself, read once before the migrations touch anything.
void checkDatabaseServer(store::Database& db) {
  auto version = db.query("SELECT VERSION()");
  if (!version) abortStart(version.error().message);
  const std::string text = version->rows.empty() ? "" : version->rows[0].text(0);
  if (auto refusal = unsupportedDatabaseServer(text)) abortStart(*refusal);
}

std::unique_ptr<store::Database> InitDb(const Settings& settings) {
  auto db = store::Database::open(settings.database);
  if (!db) abortStart(db.error().message);
  checkDatabaseServer(**db);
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

// The zones' offsets follow the host's zone database before the service serves (a zone whose
// rules changed unmarks its users). The users whose period counts are not in their zone (all
// of them after the upgrade that adds the counts, those unmarked) are then counted by the
// background job once the service serves; without background workers (DevMode), here. A
// failure is not fatal: their charts count the listens, with the same answers.
void InitPeriodCounts(store::Database& db, bool rebuildHere) {
  if (Status synced = reads::syncUserZoneOffsets(db); !synced) {
    logf("Failed to rebuild period counts: {}", synced.error().message);
    return;
  }
  if (!rebuildHere) return;
  auto started = systemMonotonicTime();
  auto rebuilt = reads::rebuildStalePeriodCounts(db);
  if (!rebuilt) {
    logf("Failed to rebuild period counts: {}", rebuilt.error().message);
    return;
  }
  if (*rebuilt == 0) return;
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(systemMonotonicTime() - started);
  logf("Rebuilt the period counts of {} users in {} ms", *rebuilt, took.count());
}

std::unique_ptr<store::Cache> InitRedis(const Settings& settings) {
  auto cache = store::Cache::connect(settings.cache);
  if (!cache) abortStart(cache.error().message);
  printLine("Redis connected");
  return std::move(*cache);
}

// Several instances may share the database: each job runs under a lease, so that one
// instance runs it per period and another takes over within the hold when that one dies.
constexpr std::chrono::seconds kLeaseHold{30};
constexpr std::chrono::milliseconds kMinutePeriod{60'000};
constexpr std::chrono::milliseconds kHourPeriod{3'600'000};

using store::LeaseFence;

std::vector<worker::Job> underLeases(std::vector<worker::LeasedJob> jobs, worker::JobLeases& leases,
                                     std::chrono::milliseconds period) {
  std::vector<worker::Job> leasedJobs;
  leasedJobs.reserve(jobs.size());
  for (auto& job : jobs) {
    leasedJobs.push_back(worker::leased(std::move(job), leases, {kLeaseHold, period}));
  }
  return leasedJobs;
}

// Whether a job's error is its failure, for the log and the metrics. A lost lease is not: the
// leased wrapper logs it, once.
bool isJobFailure(const Error& error) { return error.kind != store::kLeaseLost; }

// The background jobs and the worker that runs them, on the shared components. Built after
// them, and ended before them. Each job makes its writes under the fence of its lease.
struct BackgroundWork {
  explicit BackgroundWork(Components& c)
      : leases(c.db, store::instanceName()),
        spotifyPoller(c.spotify),
        artwork(c.spotify, c.settings.DataDirectory),
        worker(underLeases(
                   {
                       {"spotify",
                        [this](std::stop_token stop, const LeaseFence& fence) {
                          spotifyPoller.updateSpotifyData(std::move(stop), fence);
                        }},
                       {"navidrome",
                        [&c](std::stop_token stop, const LeaseFence& fence) {
                          ingest::updateNavidromeData(c.navidrome, std::move(stop), fence);
                        }},
                       {"period rebuilds",
                        [&c](const std::stop_token& stop, const LeaseFence& fence) {
                          auto started = systemMonotonicTime();
                          auto rebuilt = reads::rebuildStalePeriodCounts(c.db, stop, fence);
                          if (!rebuilt) {
                            if (isJobFailure(rebuilt.error())) {
                              logf("Failed to rebuild period counts: {}", rebuilt.error().message);
                              metrics::countJobFailure("period rebuilds");
                            }
                          } else if (*rebuilt > 0) {
                            logf("Rebuilt the period counts of {} users in {} ms", *rebuilt,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     systemMonotonicTime() - started)
                                     .count());
                          }
                        }},
                   },
                   leases, kMinutePeriod),
               underLeases(
                   {
                       {"reset tokens",
                        [&c](const std::stop_token&, const LeaseFence& fence) {
                          accounts::clearOldResetTokens(c.db, fence);
                        }},
                       {"period counts",
                        [&c](const std::stop_token& stop, const LeaseFence& fence) {
                          auto pruned = reads::prunePeriodCounts(c.db, stop, fence);
                          if (!pruned && isJobFailure(pruned.error())) {
                            logf("Failed to prune period counts: {}", pruned.error().message);
                            metrics::countJobFailure("period counts");
                          }
                        }},
                       {"artwork",
                        [this, &c, user = c.settings.artworkSpotifyUser](
                            const std::stop_token& stop, const LeaseFence& fence) {
                          // Without an active account of that name the record stays empty, and
                          // the import finds no Spotify link.
                          auto borrowed = accounts::getUserByUsername(c.db, user);
                          auto imported = artwork.updateImageDataFromSpotify(
                              borrowed ? *borrowed : accounts::User{}, stop, fence);
                          if (!imported.ok() && imported.error().kind != ingest::kArtworkBusy) {
                            metrics::countJobFailure("artwork");
                          }
                        }},
                   },
                   leases, kHourPeriod),
               worker::WorkerOptions{kMinutePeriod, kHourPeriod}) {}

  worker::JobLeases leases;
  ingest::SpotifyPoller spotifyPoller;
  ingest::ArtworkImporter artwork;
  worker::BackgroundWorker worker;
};

}  // namespace

std::optional<std::string> unsupportedDatabaseServer(std::string_view version) {
  // MariaDB names itself in its version ("10.11.6-MariaDB-0+deb12u1"); MySQL's is bare
  // ("8.0.36") or carries its distributor's suffix ("8.0.36-0ubuntu0.22.04.1").
  if (version.find("MariaDB") != std::string_view::npos) return std::nullopt;
  return fmt::format(
      "Unsupported database server {}: only MariaDB is supported and tested (MySQL is not)",
      version.empty() ? "(no version)" : std::string(version));
}

int runService() {
  // A peer that closes its socket must not end the process while a library writes to it.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit set by the service manager fails the write (an upload is answered 507)
  // rather than ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  raiseDescriptorLimit();

  // The shared values exist before anything else runs; the limiters' registries start empty.
  http::Limiters limiters;

  printLine("Starting tunelark");
  auto file = loadDotenv(".env");
  if (!file) fatal("Error loading .env file", 1);
  auto settings = readSettings(environmentThenFile(*file));
  if (!settings) abortStart(settings.error().message);
  // The old key is the weak one that was replaced; it has no use once the secrets are moved.
  if (!settings->oldCredentialsKey.empty()) {
    logLine(
        "OLD_CREDENTIALS_KEY is set: remove it from .env once \"tunelark admin reseal\" has run");
  }

  auto db = InitDb(*settings);
  InitPeriodCounts(*db, settings->DevMode);
  auto cache = InitRedis(*settings);

  reads::Statistics statistics(*db, *cache);
  if (settings->DevMode) printLine("Running in DevMode. No background workers running");
  Components components(Services{*settings, *db, *cache, limiters, statistics});
  std::unique_ptr<BackgroundWork> background;
  if (!settings->DevMode) {
    background = std::make_unique<BackgroundWork>(components);
    background->worker.StartBackgroundWorkers();
  }

  http::Router router = buildRouter(components);
  http::ServerOptions options;
  options.port = settings->Port;
  options.ioThreads = components.ioThreads;
  options.handlerThreads = components.handlerThreads;
  // A ListenBrainz import carries up to 1,000 listens; a little room above the protocol's
  // own bound lets the protocol answer a body just over it in its own words.
  options.takesLargeBody = protocols::takesListenBrainzSubmission;
  options.largeBodyLimit = protocols::kMaxSubmissionBytes + (64 << 10);
  // A submission whose token does not hold is answered before its body is read, so that a
  // stranger holds no memory with it.
  options.checkHead =
      [services = protocols::ListenBrainzServices{components.db, components.cache, limiters.light,
                                                  components.wallClock, components.reverseProxies},
       &async = components.asyncCache](const http::Request& header) {
        return protocols::checkSubmissionHead(services, async, header);
      };
  options.busyAnswer = protocols::listenBrainzBusyAnswer;
  options.bodyMemory = {settings->bodyMemoryMax, settings->bodyMemoryPerClient};
  options.clientOf = [&proxies = components.reverseProxies](const http::Request& header) {
    return http::clientShareKey(header, proxies);
  };
  options.spool.takes = [secret = settings->JwtToken,
                         &clock = components.wallClock](const http::Request& header) {
    return imports::spoolsImportUpload(header, secret, clock());
  };
  options.spool.folder = settings->uploadDirectory;
  options.spool.limit = settings->importMaxBytes;
  removeLeftUploads(settings->uploadDirectory);
  RequestMetrics requestMetrics(
      router.apiRoutes(), {"/apis/listenbrainz/", "/1/", "/apis/lastfm/2.0", "/apis/audioscrobbler",
                           "/2.0", "/api", "/img", "/docs", "/healthz", "/metrics", "/"});
  http::Server server(options, [&router, &requestMetrics](http::Request& request) {
    return requestMetrics.observe(request, router.dispatch(request));
  });

  printLine(fmt::format("Tunelark listening on port {}", settings->Port));
  if (auto started = server.start(); !started) fatal(started.error().message, 1);
  auto stopped = server.waitForStopSignal();

  // Imports end while the requests in flight finish, not after them: the grace covers both.
  components.importRunner.requestStop();
  server.stop(kShutdownGrace);
  components.importRunner.stop();
  if (background) background->worker.EndBackgroundWorkers();
  statistics.stop();
  cache->close();
  db->close();
  if (!stopped) fatal(stopped.error().message, 1);
  return 0;
}

}  // namespace tunelark::app
