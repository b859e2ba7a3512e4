// The route table: every API route with its method, limiter and guard, then the prefix
// routes for /api, artwork, documentation and the front-end.
#pragma once

#include "app/components.h"
#include "http/router.h"

namespace tunelark::app {

// REQUIRES: `components` outlives the router; its handlers refer to it.
http::Router buildRouter(Components& components);

}  // namespace tunelark::app
