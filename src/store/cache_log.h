// How the cache clients name a key in their log lines.
#pragma once

#include <string>
#include <string_view>

namespace tunelark::store {

// The key as a log line shows it. What follows a "namespace:" may be a credential (ingest
// tokens are cached under "user_token:" and the token), so only the namespace is shown.
std::string loggedKey(std::string_view key);

}  // namespace tunelark::store
