/*
 * Wraps route handlers so that they run only after the request's token verifies, and for admin
 * routes only if the account it names has the admin right.
 */
#include "http/auth_guards.h"

#include "accounts/users.h"
#include "http/responses.h"

namespace tunelark::http {

// "Bearer abc" gives "abc"; a value without the prefix is returned unchanged.
std::string bearerToken(const Request& request) {
  std::string token(request.headers.value("Authorization"));
  if (size_t at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);
  return token;
}

Handler jwtMiddleware(JwtHandler next, std::string secret) {
  return [next = std::move(next), secret = std::move(secret)](const Request& request) {
    auto claims = accounts::verifyJWTToken(bearerToken(request), secret);
    if (!claims) return throwUnauthorized("Invalid JWT Token");
    return next(request, *claims, std::string(request.pathVariable("uuid")));
  };
}

// The handler keeps its own copy of the secret but only a reference to `db`, which must outlive
// it.
Handler adminMiddleware(AdminHandler next, std::string secret, store::Database& db) {
  return [next = std::move(next), secret = std::move(secret), &db](const Request& request) {
    auto claims = accounts::verifyJWTToken(bearerToken(request), secret);
    if (!claims) return throwUnauthorized("Invalid JWT Token");
    // The right is read from the account, not the token, so revoking it takes effect at once.
    auto user = accounts::getUserByUUID(db, claims->sub);
    if (!user) return throwUnauthorized(user.error().message);
    if (!user->Admin) return throwUnauthorized("User is not admin");
    return next(request, claims->sub);
  };
}

}  // namespace tunelark::http
