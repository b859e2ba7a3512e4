// The linked-service side: the outbound client and what the Navidrome and Spotify code works
// with. The routes and the background jobs each own one. Not copyable; the members are safe
// to use from several threads as their own headers say.
#pragma once

#include "app/settings.h"
#include "ingest/navidrome.h"
#include "ingest/spotify.h"
#include "platform/crypto.h"
#include "platform/http_client.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::app {

struct LinkWiring {
  LinkWiring(const Settings& settings, store::Database& db, store::Cache& cache)
      : secrets(platform::SecretBox::derive(
            settings.credentialsKey.empty() ? settings.JwtToken : settings.credentialsKey)),
        navidrome{db, cache, secrets, http},
        spotify{db,
                secrets,
                http,
                settings.spotifyAccountsUrl,
                settings.spotifyApiUrl,
                settings.tunelarkDomain,
                ingest::linkStateKey(settings.JwtToken)} {}
  LinkWiring(const LinkWiring&) = delete;
  LinkWiring& operator=(const LinkWiring&) = delete;

  platform::SecretBox secrets;
  platform::CurlHttpClient http;
  ingest::NavidromeServices navidrome;
  ingest::SpotifyServices spotify;
};

}  // namespace tunelark::app
