#include "imports/batch_counts.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <map>

#include "store/sql_time.h"

namespace tunelark::imports {
namespace {

// The batch travels as one JSON parameter read by JSON_TABLE: a statement of five hundred
// rows of placeholders costs the server more to prepare and run than the rows themselves.
constexpr const char* kTimes = "JSON_TABLE(?, '$[*]' COLUMNS (`at` VARCHAR(32) PATH '$')) g";
constexpr const char* kTracks =
    "JSON_TABLE(?, '$[*]' COLUMNS (`track` VARCHAR(32) PATH '$[0]', `n` BIGINT PATH '$[1]')) g";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string hexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
  return hex;
}

// The listens per quarter hour, hour or day since 1970, as the trigger counts them.
Status countTimes(store::Transaction& tx, const char* table, const char* column, int seconds,
                  const std::string& user, const std::string& times) {
  auto result = tx.query(
      fmt::format("INSERT INTO `{0}` (`user`, `{1}`, `listens`) SELECT UUID_TO_BIN(?, true), "
                  "FLOOR(TIMESTAMPDIFF(SECOND, '1970-01-01', CAST(g.`at` AS DATETIME(6))) / {2}) "
                  "AS `k`, COUNT(*) FROM {3} GROUP BY `k` ON DUPLICATE KEY UPDATE "
                  "`{0}`.`listens` = `{0}`.`listens` + VALUES(`listens`)",
                  table, column, seconds, kTimes),
      {user, times});
  if (!result) return result.error();
  return {};
}

}  // namespace

std::optional<std::string> uuidBytes(std::string_view uuid) {
  if (uuid.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (uuid[i] == '-') || (!dash && !isHex(uuid[i]))) return std::nullopt;
    if (!dash) digits += uuid[i];
  }
  // The time fields reordered, as UUID_TO_BIN's swap flag orders them.
  const std::string swapped =
      digits.substr(12, 4) + digits.substr(8, 4) + digits.substr(0, 8) + digits.substr(16);
  std::string bytes;
  for (size_t i = 0; i < swapped.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(swapped.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

Result<bool> BatchCounts::accepted(store::Transaction& tx) {
  auto version = tx.query("SELECT `version`, `dirty` FROM `schema_migrations`");
  if (!version) return version.error();
  return !version->rows.empty() && version->rows[0].integer(0).value_or(0) >= 10 &&
         version->rows[0].integer(1).value_or(1) == 0;
}

BatchCounts::~BatchCounts() {
  if (!settled_) tx_.closeSessionAfter();
}

Status BatchCounts::countsOf(size_t rows) {
  // From here until the inserts succeed the session may hold a variable above zero.
  settled_ = false;
  auto result =
      tx_.query("SET @`tunelark_rows_counted_by_writer` = ?", {static_cast<std::int64_t>(rows)});
  if (!result) return result.error();
  return {};
}

Status BatchCounts::count(const std::string& user,
                          std::span<const std::chrono::system_clock::time_point> times,
                          std::span<const std::string> tracks) {
  if (times.empty()) return {};
  auto total = tx_.query(
      "INSERT INTO `user_listen_counts` (`user`, `listens`) VALUES (UUID_TO_BIN(?, true), ?) "
      "ON DUPLICATE KEY UPDATE `listens` = `listens` + VALUES(`listens`)",
      {user, static_cast<std::int64_t>(times.size())});
  if (!total) return total.error();

  boost::json::array timeList;
  for (const auto& at : times) timeList.emplace_back(store::formatSqlTime(at));
  const std::string timesJson = boost::json::serialize(timeList);
  for (const auto& [table, column, seconds] :
       {std::tuple{"user_slot_counts", "slot", 900}, std::tuple{"user_hour_counts", "hour", 3600},
        std::tuple{"user_day_counts", "day", 86400}}) {
    if (Status counted = countTimes(tx_, table, column, seconds, user, timesJson); !counted) {
      return counted;
    }
  }

  std::map<std::string, std::int64_t> plays;  // by the track's stored bytes, in hex
  for (const auto& track : tracks) {
    auto bytes = uuidBytes(track);
    if (!bytes) return Error{fmt::format("not a track UUID: {}", track)};
    ++plays[hexOf(*bytes)];
  }
  boost::json::array trackList;
  for (const auto& [track, n] : plays) trackList.emplace_back(boost::json::array{track, n});
  const std::string tracksJson = boost::json::serialize(trackList);
  // A track counts once per album link in the chart's plays, as the trigger counts it.
  const char* statements[] = {
      "INSERT INTO `user_track_plays` (`user`, `track`, `plays`, `chart_plays`) SELECT "
      "UUID_TO_BIN(?, true), UNHEX(g.`track`), g.`n`, g.`n` * (SELECT COUNT(*) FROM "
      "`track_album` l WHERE l.`track` = UNHEX(g.`track`)) FROM {} ON DUPLICATE KEY UPDATE "
      "`user_track_plays`.`plays` = `user_track_plays`.`plays` + VALUES(`plays`), "
      "`user_track_plays`.`chart_plays` = `user_track_plays`.`chart_plays` + "
      "VALUES(`chart_plays`)",
      "INSERT INTO `user_artist_plays` (`user`, `artist`, `plays`) SELECT UUID_TO_BIN(?, true), "
      "l.`artist`, SUM(g.`n`) FROM {} STRAIGHT_JOIN `track_artist` l ON l.`track` = "
      "UNHEX(g.`track`) GROUP BY l.`artist` ON DUPLICATE KEY UPDATE `user_artist_plays`.`plays` "
      "= `user_artist_plays`.`plays` + VALUES(`plays`)",
      "INSERT INTO `user_album_plays` (`user`, `album`, `plays`) SELECT UUID_TO_BIN(?, true), "
      "l.`album`, SUM(g.`n`) FROM {} STRAIGHT_JOIN `track_album` l ON l.`track` = "
      "UNHEX(g.`track`) GROUP BY l.`album` ON DUPLICATE KEY UPDATE `user_album_plays`.`plays` = "
      "`user_album_plays`.`plays` + VALUES(`plays`)",
  };
  for (const char* statement : statements) {
    auto result = tx_.query(fmt::format(fmt::runtime(statement), kTracks), {user, tracksJson});
    if (!result) return result.error();
  }
  return {};
}

}  // namespace tunelark::imports
