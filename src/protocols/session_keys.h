// The session keys that the Last.fm 2.0 and Audioscrobbler 1.2 protocols hand a client
// after it has proved its password (the user's ingest token). A key names the account and
// carries an HMAC of the account's current token under the service's secret, so it is
// checked without any stored session: it outlives restarts and a flushed cache, as Last.fm
// clients expect of their keys, and it stops working the moment the user replaces the
// ingest token. Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocols/client_backend.h"

namespace tunelark::protocols {

class SessionKeys {
 public:
  // `purpose` keeps the keys of one protocol from being taken for another's.
  SessionKeys(std::string secret, std::string purpose);

  // 64 lower-case hexadecimal digits: the account's UUID without dashes, then the HMAC.
  std::string issue(std::string_view userUuid, std::string_view token) const;

  // The UUID of the active account whose key this is; nothing when it is no key of an active
  // account's current token. A failed read of the account is an error.
  Result<std::optional<std::string>> resolve(ClientBackend& accounts, std::string_view key) const;

 private:
  std::string mac(std::string_view userUuid, std::string_view token) const;

  std::string secret_;
  std::string purpose_;
};

}  // namespace tunelark::protocols
