// The read side's SQL statements, in one place so that the tests can EXPLAIN exactly the
// texts the service runs. Every text is built once; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tunelark::reads::sql {

// An SQL expression over a 16-byte key column stored with UUID_TO_BIN(x, true) whose byte
// order is the order of the UUIDs' text forms: the swapped time fields put back in place (it
// equals UUID_TO_BIN(x, false), and BIN_TO_UUID(expression, false) gives the text). Built-in
// functions only: on MariaDB, BIN_TO_UUID is a stored function and costs microseconds a
// call, too much to run on every row a statement sorts. `column` must be a column name the
// caller chose, never outside input.
std::string uuidTextOrder(std::string_view column);

// The user's stored listens. Parameter: the user's UUID.
const std::string& scrobbleCount();
// History items, newest first. Parameters: the user's UUID, the limit, the limit again.
const std::string& history();
// The history statement with `scrobblesJoin` joining the user's listens to `who` and `cursor`
// (empty, or conditions ending in " AND ") choosing which of them come first.
std::string historyItems(std::string_view scrobblesJoin, std::string_view cursor);
// A user's 14 most played artists / tracks: uuid, name, (album uuid,) plays. Parameter: the
// user's UUID.
const std::string& topArtists();
const std::string& topTracks();
// The join of a listener's account for the lists of an entry's listeners, which show public
// accounts only: `table` is the counts table joined before it.
std::string listedListenerJoin(std::string_view table);

// The distinct public listeners of a track. Parameter: the track's UUID.
const std::string& listenerCount();
// A track's public listeners, most plays first: uuid, plays, username. Parameters: the track's
// UUID, the limit.
const std::string& topListeners();

}  // namespace tunelark::reads::sql
