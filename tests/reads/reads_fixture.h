// Shared set-up of the read-side tests: a fresh migrated database per test and helpers that
// write accounts, catalogue rows and listens straight into the tables, so the reads are
// tested against exactly the rows they are given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "http/message.h"
#include "platform/crypto.h"
#include "reads/charts.h"
#include "reads/period_charts.h"
#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::reads {

// When the handlers under test are asked, where their answer does not depend on it: a fixed
// instant, 2024-06-15T12:00:00Z, so that no test depends on the day it runs.
inline const WallTime kAskedAt{std::chrono::seconds(1'718'452'800)};

// The chart handlers asked at kAskedAt, in the shape of the handlers that take no time.
inline http::Response getArtistsAsked(store::Database& db, const http::Request& request) {
  return getArtists(db, request, kAskedAt);
}
inline http::Response getTracksAsked(store::Database& db, const http::Request& request) {
  return getTracks(db, request, kAskedAt);
}
inline http::Response getAlbumChartAsked(store::Database& db, const http::Request& request) {
  return getAlbumChart(db, request, kAskedAt);
}

class ReadsTest : public ::testing::Test {
 protected:
  // `databaseTime`, when given, is the time the database's sessions read (TestDatabase).
  explicit ReadsTest(WallClock databaseTime = {}) : database_(true, std::move(databaseTime)) {}

  store::Database& db() { return database_.db(); }
  testing::TestDatabase& database() { return database_; }

  // A failed ASSERT returns from exec only, not from its caller. The failure is recorded, but a
  // helper such as addArtist goes on and still returns its uuid.
  void exec(const std::string& sql, std::initializer_list<store::SqlParam> params = {}) {
    auto result = db().query(sql, params);
    ASSERT_TRUE(result.ok()) << sql << ": " << result.error().message;
  }

  // The server makes the uuid, so it has to be read back by name. The name must therefore be new
  // in the table: with two rows the check fails. The token follows from the name, "tokenalice" for
  // alice. The result is empty when nothing was found.
  std::string addUser(const std::string& name, bool active = true) {
    exec(
        "INSERT INTO `users` (`uuid`, `username`, `password`, `token`, `active`) "
        "VALUES (UUID_TO_BIN(UUID(), true), ?, '', ?, ?)",
        {name, "token" + name, std::int64_t{active ? 1 : 0}});
    // The flag true must match the one given to UUID_TO_BIN, or the parts of the uuid come back in
    // another order.
    auto found =
        db().query("SELECT BIN_TO_UUID(`uuid`, true) FROM `users` WHERE `username` = ?", {name});
    EXPECT_TRUE(found.ok() && found->rows.size() == 1) << name;
    return found.ok() && !found->rows.empty() ? found->rows[0].text(0) : "";
  }

  // The default is evaluated at each call, so every call without a uuid gets a new one; a test
  // that needs a known key passes its own.
  std::string addArtist(const std::string& name, std::string uuid = platform::newUUID()) {
    exec("INSERT INTO `artists` (`uuid`, `name`) VALUES (UUID_TO_BIN(?, true), ?)", {uuid, name});
    return uuid;
  }

  std::string addAlbum(const std::string& name, std::string uuid = platform::newUUID()) {
    exec("INSERT INTO `albums` (`uuid`, `name`) VALUES (UUID_TO_BIN(?, true), ?)", {uuid, name});
    return uuid;
  }

  // Writes one link row for each album and each artist. Both lists may be empty, which leaves a
  // track that belongs to nothing.
  std::string addTrack(const std::string& name, const std::vector<std::string>& albums,
                       const std::vector<std::string>& artists,
                       std::string uuid = platform::newUUID()) {
    exec("INSERT INTO `tracks` (`uuid`, `name`, `length`) VALUES (UUID_TO_BIN(?, true), ?, 180)",
         {uuid, name});
    for (const auto& album : albums) {
      exec(
          "INSERT INTO `track_album` (`track`, `album`) "
          "VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))",
          {uuid, album});
    }
    for (const auto& artist : artists) {
      exec(
          "INSERT INTO `track_artist` (`track`, `artist`) "
          "VALUES (UUID_TO_BIN(?, true), UUID_TO_BIN(?, true))",
          {uuid, artist});
    }
    return uuid;
  }

  // One listen at `time` ("YYYY-MM-DD HH:MM:SS[.ffffff]", UTC).
  std::string addScrobble(const std::string& user, const std::string& track,
                          const std::string& time, const std::string& source = "jellyfin",
                          std::string uuid = platform::newUUID()) {
    exec(
        "INSERT INTO `scrobbles` (`uuid`, `created_at`, `created_ip`, `user`, `track`, "
        "`source`) VALUES (UUID_TO_BIN(?, true), ?, NULL, UUID_TO_BIN(?, true), "
        "UUID_TO_BIN(?, true), ?)",
        {uuid, time, user, track, source});
    return uuid;
  }

  // `count` listens of the track, one a minute from 2024-01-01 00:01 on, keys made on the
  // server (the same statement on MariaDB and MySQL 8).
  void addScrobbles(const std::string& user, const std::string& track, int count) {
    // The key is the MD5 of user, track and `i`, which is why user and track are bound twice. A
    // second call for the same pair starts at 1 again and makes the same keys. The recursion
    // begins with a row of its own, so a count of 0 still inserts one listen.
    exec(
        "INSERT INTO `scrobbles` (`uuid`, `created_at`, `created_ip`, `user`, `track`, "
        "`source`) "
        "WITH RECURSIVE `n` (`i`) AS (SELECT 1 UNION ALL SELECT `i` + 1 FROM `n` WHERE `i` < ?) "
        "SELECT UNHEX(MD5(CONCAT(?, ?, `i`))), TIMESTAMP('2024-01-01') + INTERVAL `i` MINUTE, "
        "NULL, UUID_TO_BIN(?, true), UUID_TO_BIN(?, true), 'navidrome' FROM `n`",
        {std::int64_t{count}, user, track, user, track});
  }

 private:
  testing::TestDatabase database_;
};

}  // namespace tunelark::reads
