// The read of what a user is playing now (ingest/now_playing.h), for the front-end.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "accounts/login_tokens.h"
#include "http/message.h"
#include "ingest/now_playing.h"

namespace tunelark::ingest {

// {"playing": null} when nothing is reported, otherwise {"playing": {"track", "artist",
// "album", "duration", "source", "reported_at"}}.
boost::json::object toJson(const std::optional<NowPlaying>& playing);

// GET /user/{uuid}/playing behind the access-token guard: the report of the user the path
// names; whether the caller may see it is the route's (accounts/visibility.h), as for the
// history.
http::Response getNowPlaying(NowPlayingStore& store, const http::Request& request,
                             const accounts::CustomClaims& claims, const std::string& reqUser);

}  // namespace tunelark::ingest
