// A user's whole listening history as JSON lines, one listen a line, oldest first: the
// ListenBrainz listen layout with what else a lossless move to another tunelark server needs
// under "tunelark". The import's tunelark format reads these lines.
//
// Stateless; reads the shared pool a page at a time, never the whole history at once. Safe
// from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::imports {

// Writes the history to `write` in chunks of at most about 64 KiB, each ending with a line's
// "\n". When `write` returns false (the reader is gone) stops and returns ok. A failed read
// returns the database's error; the chunks written before it stay written.
Status exportHistory(store::Database& db, std::string_view userUuid,
                     const std::function<bool(std::string_view chunk)>& write);

}  // namespace tunelark::imports
