// Random identifiers for catalogue rows, scrobbles and tokens: version-4 UUIDs drawn from
// OpenSSL's CSPRNG. Safe to call from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace tunelark::platform {

// A new random (version 4, RFC 4122 variant) UUID in the canonical 36-character lower-case
// form, "1b4e28ba-2fa1-4d2c-883f-0016d3cca427". Fails only when the random source does.
Result<std::string> newUUID();

}  // namespace tunelark::platform
