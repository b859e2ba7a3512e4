// Who may read an account's listens, charts, activity and now playing: everyone when the
// account is public; only the account itself and the active administrators when it is
// private. Every route and protocol that shows them asks mayRead, through one of the three
// ways in below, and answers a private account that the reader may not see exactly as it
// answers an account that does not exist: it reads as that, rather than refusing, so that the
// two cannot be told apart.
//
// Stateless functions and Handler wrappers on the shared pool; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/auth_guards.h"
#include "accounts/users.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/message.h"
#include "store/database.h"

namespace tunelark::accounts {

// The one who reads: an account's UUID, or nobody (no credentials).
using Reader = std::optional<std::string>;

// A UUID that no account has (accounts are given time-based UUIDs), and a user name that no
// account may have (registration refuses it): what a request reads under in place of an
// account its reader may not see.
inline constexpr std::string_view kNoAccountUuid = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kNoAccountName = "";

// True when `reader` may see the listens of the account `ownerUuid` whose visibility is
// `visibility`: anyone for a public account; the account itself and an active administrator
// for a private one. A failed read of the reader's right counts as no right.
bool mayRead(store::Database& db, const Reader& reader, std::string_view ownerUuid,
             Visibility visibility);

// The UUID to read the listens of the account `uuid` under: `uuid` itself when the reader may
// see that account or when no account has it (a text that is not a UUID included), otherwise
// kNoAccountUuid, also when the account cannot be read.
std::string readableUuid(store::Database& db, const Reader& reader, std::string_view uuid);

// The active account with this user name, or "Invalid Username", also for an account the
// reader may not see. Other failures as getUserByUsername.
Result<User> getReadableUserByUsername(store::Database& db, const Reader& reader,
                                       std::string_view username);

// The request as `reader` may see it: the path variables `uuid` and `username` replaced by
// kNoAccountUuid and kNoAccountName when they name an account the reader may not see.
http::Request readableRequest(store::Database& db, const Reader& reader,
                              const http::Request& request);

// For a route without a guard that shows an account's listens (its path variable `uuid` or
// `username` names it): `next` gets readableRequest with the subject of the request's access
// token as the reader, or nobody without an "Authorization" header. A header whose token does
// not verify with `secret` is answered 401 "Invalid JWT Token", as the guard answers it.
http::Handler readerMiddleware(http::Handler next, store::Database& db, std::string secret,
                               WallClock now = systemWallClock());

// The same behind the access-token guard, whose subject is the reader: `next` gets
// readableRequest and, as its `reqUuid`, the UUID it names after it.
JwtHandler readerMiddleware(JwtHandler next, store::Database& db);

}  // namespace tunelark::accounts
