#include "accounts/auth_guards.h"

#include "accounts/users.h"
#include "http/responses.h"

namespace tunelark::accounts {
namespace {

// The tokens' time claims are whole Unix seconds.
std::int64_t secondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string bearerToken(const http::Request& request) {
  std::string token(request.headers.value("Authorization"));
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);
  return token;
}

http::Handler jwtMiddleware(JwtHandler next, std::string secret, WallClock now) {
  return [next = std::move(next), secret = std::move(secret),
          now = std::move(now)](const http::Request& request) {
    auto claims = verifyJWTToken(bearerToken(request), secret, secondsOf(now()));
    if (!claims) return http::throwUnauthorized("Invalid JWT Token");
    return next(request, *claims, std::string(request.pathVariable("uuid")));
  };
}

http::Handler adminMiddleware(AdminHandler next, std::string secret, store::Database& db,
                              WallClock now) {
  return [next = std::move(next), secret = std::move(secret), &db,
          now = std::move(now)](const http::Request& request) {
    auto claims = verifyJWTToken(bearerToken(request), secret, secondsOf(now()));
    if (!claims) return http::throwUnauthorized("Invalid JWT Token");
    // The right is read from the account, not the token, so revoking it takes effect at once.
    auto user = getUserByUUID(db, claims->sub);
    if (!user) return http::throwUnauthorized(user.error().message);
    if (!user->Admin) return http::throwUnauthorized("User is not admin");
    return next(request, claims->sub);
  };
}

}  // namespace tunelark::accounts
