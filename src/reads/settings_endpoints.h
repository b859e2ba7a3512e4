// The administrator's settings endpoints over the settings table, and the one secret setting.
// SPOTIFY_API_SECRET is sealed at rest, shown only as a mask and never cached; every other
// posted value of an existing setting is also written to the cache, so that readers of the
// cache (the registration switch) follow a change at once. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"
#include "platform/crypto.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::reads {

inline constexpr std::string_view kSpotifySecretKey = "SPOTIFY_API_SECRET";
// What GET shows for a secret that is set, and what a POST sends back to keep it.
inline constexpr std::string_view kSecretMask = "********";

// 200 {"configs": {...}} with the secret masked, or "Failed to fetch configs".
http::Response getConfig(store::Database& db, const http::Request& request,
                         const std::string& jwtUser);

// Stores every member of the posted object; 400 "Invalid JSON" for a body that is not an
// object, "Failed to update config value." when an update fails (earlier members stay
// changed), else "Config updated successfully".
http::Response postConfig(store::Database& db, store::Cache& cache,
                          const platform::SecretBox& secrets, const http::Request& request,
                          const std::string& jwtUser);

// The Spotify client secret in the clear, for the Spotify client. A stored value that does not
// open reads as empty, with a log line; a database failure gives the empty text too.
Result<std::string> getSpotifyApiSecret(store::Database& db, const platform::SecretBox& secrets);

// Moves the stored SPOTIFY_API_SECRET from the key of `from` to that of `to` when it opens
// under `from`; what became of it, or the database's error.
Result<platform::Resealed::Outcome> resealSpotifyApiSecret(store::Database& db,
                                                           const platform::SecretBox& from,
                                                           const platform::SecretBox& to);

}  // namespace tunelark::reads
