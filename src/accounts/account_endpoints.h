// The HTTP handlers of accounts: register, log in, refresh, read and change one's own
// account. Each turns the request into calls of the account functions and their result into
// one answer. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_services.h"
#include "accounts/login_tokens.h"
#include "accounts/users.h"
#include "http/message.h"

namespace tunelark::accounts {

// Whether the host's time-zone database has a zone of this name that the calendar library
// reads too, so that the charts can use it; the empty name is UTC. Names with "..", a leading
// "/" or "\" are refused without looking, so that no name reaches outside the database; so
// are the files of the database that are no zone of it ("right/UTC", "posix/...", "Factory").
// `zoneRoot`: the database's folder.
bool isValidTimezone(std::string_view name, std::string_view zoneRoot = "/usr/share/zoneinfo");

http::Response handleRegister(AccountServices& services, const http::Request& request,
                              const ClientAddress& ip);
// `client`: the caller's http::clientShareKey, for its share of the bounded hasher.
http::Response handleLogin(AccountServices& services, const http::Request& request,
                           std::string_view client = {});
http::Response handleTokenRefresh(AccountServices& services, const http::Request& request);

http::Response getUser(AccountServices& services, const http::Request& request,
                       const CustomClaims& claims, const std::string& reqUser);
// PATCH /user: a `visibility` other than "public" or "private" is answered 400
// {"error":"Unknown visibility"}, and nothing of the request is applied.
http::Response patchUser(AccountServices& services, const http::Request& request,
                         const CustomClaims& claims, const std::string& reqUser,
                         const ClientAddress& ip);

}  // namespace tunelark::accounts
