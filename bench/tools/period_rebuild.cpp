// The cost of a change of zone for one account: sets the account's `timezone` as the account
// settings do, rebuilds its period counts in that zone as the settings route then does, and
// prints how long the rebuild took and how many rows it wrote. bench/reads runs it for the
// heavy listener, there and back again.
//
//   period_rebuild USER_UUID ZONE   with BENCH_MYSQL_HOST, BENCH_MYSQL_USER, BENCH_MYSQL_PASS,
//                                   BENCH_MYSQL_DB
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "accounts/users.h"
#include "base/log.h"
#include "reads/period_counts.h"
#include "store/database.h"

namespace tunelark::bench {
namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

int run(int argc, char** argv) {
  if (argc != 3) fatal("usage: period_rebuild USER_UUID ZONE", 2);
  store::DatabaseOptions options;
  if (auto parsed = store::parseHostAndPort(setting("BENCH_MYSQL_HOST"), options); !parsed) {
    fatal(parsed.error().message, 2);
  }
  options.user = setting("BENCH_MYSQL_USER");
  options.password = setting("BENCH_MYSQL_PASS");
  options.database = setting("BENCH_MYSQL_DB");
  auto opened = store::Database::open(options);
  if (!opened) fatal("cannot reach the database: " + opened.error().message, 1);
  store::Database& db = **opened;

  auto user = accounts::getUserByUUID(db, argv[1]);
  if (!user || user->UUID.empty()) fatal("no such account", 1);
  if (auto changed = user->updateUser(db, accounts::UserField::kTimezone, argv[2], std::nullopt);
      !changed) {
    fatal(changed.error().message, 1);
  }
  auto started = std::chrono::steady_clock::now();
  if (Status rebuilt = reads::rebuildPeriodCounts(db, argv[1]); !rebuilt) {
    fatal(rebuilt.error().message, 1);
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  auto rows = db.query(
      "SELECT (SELECT COUNT(*) FROM `user_period_artist_counts` WHERE `user` = UUID_TO_BIN(?, "
      "true)) + (SELECT COUNT(*) FROM `user_period_track_counts` WHERE `user` = UUID_TO_BIN(?, "
      "true)) + (SELECT COUNT(*) FROM `user_period_album_counts` WHERE `user` = UUID_TO_BIN(?, "
      "true))",
      {std::string(argv[1]), std::string(argv[1]), std::string(argv[1])});
  printLine(fmt::format("zone change to {}: period counts rebuilt in {:.1f} s ({} rows)", argv[2],
                        took.count(), rows && !rows->rows.empty() ? rows->rows[0].text(0) : "?"));
  return 0;
}

}  // namespace
}  // namespace tunelark::bench

int main(int argc, char** argv) { return tunelark::bench::run(argc, argv); }
