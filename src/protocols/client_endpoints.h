// The two routes of the tunelark API that the front-end needs for the outside clients: what
// the caller types into a player or relay (user name, password, the Last.fm key and secret,
// the roots of the three protocols), and what a user is playing now. Stateless; safe from
// any thread.
#pragma once

#include "accounts/login_tokens.h"
#include "http/message.h"
#include "protocols/lastfm.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::protocols {

// GET /api/v1/user/clients: {"username","password","listenbrainz","lastfm","lastfm_api_key",
// "lastfm_api_secret","audioscrobbler"}, the three roots as paths on this server; 200
// {"error":"Failed to fetch user information"} when the account cannot be read.
http::Response getClientSettings(store::Database& db, const LastFm& lastFm,
                                 const accounts::CustomClaims& claims);

// GET /api/v1/profile/{username}/playing-now: {"playing_now": track_metadata or null}; 200
// {"error":"Invalid Username"} when no active account has that name.
http::Response getPlayingNow(store::Database& db, store::Cache& cache,
                             const http::Request& request);

}  // namespace tunelark::protocols
