#include "app/components.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "http/outbound_bound.h"
#include "platform/usable_cores.h"

namespace tunelark::app {
namespace {

platform::SystemMxResolver resolverOrExit(const Settings& settings) {
  auto resolver = platform::SystemMxResolver::create(settings.dnsResolver);
  if (!resolver) fatal(resolver.error().message, 1);
  return std::move(*resolver);
}

}  // namespace

unsigned machineCores() { return std::max(2u, platform::usableCores()); }

unsigned handlerThreadsFor(unsigned cores) { return std::max(32u, 2 * std::max(2u, cores)); }

// A loop per core leaves each with few connections, so it sleeps and wakes on almost every
// request, and gathers few cache reads into a batch; and the service shares its machine with
// its database, its cache and its handler threads. On 15 cores, 8 loops served the router's
// 404 5-10% faster than 15, and a cache read about 1.5 times as fast.
unsigned ioThreadsFor(unsigned cores) { return std::max(2u, (cores + 1) / 2); }

std::string credentialsKey(const Settings& settings) {
  return settings.credentialsKey.empty() ? settings.JwtToken : settings.credentialsKey;
}

Components::Components(const Services& services)
    : settings(services.settings),
      db(services.db),
      cache(services.cache),
      limiters(services.limiters),
      statistics(services.statistics),
      ioThreads(ioThreadsFor(machineCores())),
      handlerThreads(handlerThreadsFor(machineCores())),
      reverseProxies(settings.ReverseProxies),
      asyncCache(settings.cache, ioThreads),
      secrets(platform::SecretBox::derive(credentialsKey(settings))),
      mx(resolverOrExit(settings)),
      tokens{settings.JwtToken, settings.JwtExpiry, settings.RefereshExpiry},
      hasher(accounts::PasswordHasher::forHandlerPool(settings.bcryptCost, handlerThreads)),
      outbound(http::outboundBoundFor(handlerThreads)),
      accounts{db,
               cache,
               hasher,
               mx,
               tokens,
               secrets,
               settings.emailMxCheck ? accounts::MxCheck::kOn : accounts::MxCheck::kOff,
               wallClock},
      mailer(http, platform::SendGridOptions{settings.sendgridApiUrl, settings.sendgridApiKey,
                                             settings.mailFromName, settings.mailFromAddress}),
      reset{accounts, mailer, settings.tunelarkDomain},
      navidrome{db, cache, secrets, http, {}, wallClock},
      spotify{db,
              secrets,
              http,
              settings.spotifyAccountsUrl,
              settings.spotifyApiUrl,
              settings.tunelarkDomain,
              ingest::linkStateKey(settings.JwtToken),
              wallClock},
      importRunner(
          cache,
          [&pool = db](const imports::ImportOptions& options, const std::filesystem::path& file,
                       const imports::ProgressSink& progress) {
            return imports::runImport(pool, options, {file}, progress);
          }),
      imports{db,
              cache,
              importRunner,
              settings.uploadDirectory.empty() ? std::filesystem::temp_directory_path()
                                               : std::filesystem::path(settings.uploadDirectory),
              exportsAtOnce,
              wallClock,
              settings.importMaxUnpackedBytes} {}

}  // namespace tunelark::app
