// What the account code works with: the shared pool and cache, the bounded password hasher,
// the MX resolver, the token settings and the box for secrets at rest. A plain bundle of
// references, built once at start; every member is safe for concurrent use, so one bundle
// serves all requests.
#pragma once

#include <chrono>
#include <string>

#include "accounts/password_hasher.h"
#include "base/clock.h"
#include "platform/crypto.h"
#include "platform/dns_mx.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::accounts {

struct TokenSettings {
  std::string secret;  // JwtToken
  std::chrono::nanoseconds accessLifetime = std::chrono::seconds(86400);
  std::chrono::nanoseconds refreshLifetime = std::chrono::seconds(604800);
};

// Whether registration asks DNS for the e-mail domain's MX record. A host that cannot reach
// a name server turns it off; the address must still match the pattern.
enum class MxCheck { kOn, kOff };

struct AccountServices {
  store::Database& db;
  store::Cache& cache;
  PasswordHasher& hasher;
  platform::MxResolver& mx;
  const TokenSettings& tokens;
  const platform::SecretBox& secrets;
  MxCheck mxCheck = MxCheck::kOn;
  WallClock now = systemWallClock();
};

}  // namespace tunelark::accounts
