// The access-token guard and the administrator guard: Handler wrappers that verify the
// "Authorization" token before the wrapped handler runs, and hand it the caller's identity.
// They keep no state of their own; the wrapped handlers and the services they reference
// must be safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "accounts/login_tokens.h"
#include "base/clock.h"
#include "http/message.h"
#include "store/database.h"

namespace tunelark::accounts {

// Handlers behind the access-token guard get the token's claims and the route's path
// variable `uuid` (empty when the route has none); those behind the administrator guard get
// the caller's account UUID.
using JwtHandler = std::function<http::Response(const http::Request&, const CustomClaims& claims,
                                                const std::string& reqUuid)>;
using AdminHandler =
    std::function<http::Response(const http::Request&, const std::string& userUuid)>;

// The header with the first "Bearer " removed, wherever it stands.
std::string bearerToken(const http::Request& request);

// 401 "Invalid JWT Token" unless the token verifies with `secret` at the time `now` gives.
http::Handler jwtMiddleware(JwtHandler next, std::string secret, WallClock now = systemWallClock());

// As jwtMiddleware, then reads the account from the database at every request: a missing or
// inactive account gets 401 with the look-up's text, one without the administrator right
// 401 "User is not admin".
http::Handler adminMiddleware(AdminHandler next, std::string secret, store::Database& db,
                              WallClock now = systemWallClock());

}  // namespace tunelark::accounts
