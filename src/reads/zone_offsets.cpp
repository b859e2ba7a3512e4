#include "reads/zone_offsets.h"

#include <date/tz.h>

#include <cstdio>
#include <exception>

#include "reads/read_parameters.h"
#include "store/transaction_retry.h"

namespace tunelark::reads {
namespace {

// The first and last instants a DATETIME(6) column holds: the first stretch reaches back and
// the last reaches forward to them, so that every listen finds its stretch. The counts only
// take the listens from 1900 to 2100, well inside the years below.
constexpr const char* kFirstInstant = "1000-01-01 00:00:00";
constexpr const char* kLastInstant = "9999-12-31 23:59:59.999999";
constexpr int kFirstYear = 1899;
constexpr int kLastYear = 2101;

std::string sqlSeconds(date::sys_seconds instant) {
  auto day = date::floor<date::days>(instant);
  date::year_month_day ymd(day);
  date::hh_mm_ss<std::chrono::seconds> time(instant - day);
  char text[96];  // room for any value the format can print, so nothing is cut
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace

std::vector<ZoneOffset> zoneOffsetsOf(std::string_view zone) {
  if (findZone(zone) == nullptr) return {};
  const date::time_zone* found = nullptr;
  try {
    found = zone.empty() ? date::locate_zone("Etc/UTC") : date::locate_zone(zone);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<ZoneOffset> offsets;
  const date::sys_seconds end{date::sys_days(date::year(kLastYear) / 1 / 1)};
  date::sys_seconds at{date::sys_days(date::year(kFirstYear) / 1 / 1)};
  while (at < end) {
    date::sys_info info = found->get_info(at);
    auto offset = static_cast<std::int32_t>(info.offset.count());
    if (offsets.empty()) {
      offsets.push_back({kFirstInstant, offset});
    } else if (offsets.back().offsetSeconds != offset) {
      offsets.push_back({sqlSeconds(info.begin), offset});
    }
    if (info.end <= at) break;
    at = info.end;
  }
  return offsets;
}

Status syncZoneOffsets(store::Database& db, std::string_view zone, const store::LeaseFence& fence) {
  std::vector<ZoneOffset> wanted = zoneOffsetsOf(zone);
  if (wanted.empty()) return Error{"unknown time zone " + std::string(zone)};
  const std::string name(zone);
  auto unchanged = [&wanted](const store::QueryResult& stored) {
    if (stored.rows.size() != wanted.size()) return false;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (stored.rows[i].text(0) != wanted[i].utcFrom ||
          stored.rows[i].integer(1) != wanted[i].offsetSeconds) {
        return false;
      }
    }
    return true;
  };
  constexpr const char* kStored =
      "SELECT DATE_FORMAT(`utc_from`, '%Y-%m-%d %H:%i:%s'), `offset_seconds` FROM "
      "`zone_offsets` WHERE `zone` = ? ORDER BY `utc_from`";
  // Almost always the rows are there and equal: a plain read settles it without a lock.
  auto seen = db.query(kStored, {name});
  if (!seen) return seen.error();
  if (unchanged(*seen)) return {};
  auto outcome = store::withTransactionRetry(db, fence, [&](store::Transaction& tx) -> Status {
    // The users' rows first, in the order the insert trigger reads them (the user's row, then
    // the zone's), so that a replacement and a listen being counted wait for each other
    // instead of deadlocking.
    auto users =
        tx.query("SELECT 1 FROM `users` WHERE `period_counts_zone` = ? FOR UPDATE", {name});
    if (!users) return users.error();
    auto stored = tx.query(std::string(kStored) + " FOR UPDATE", {name});
    if (!stored) return stored.error();
    if (unchanged(*stored)) return {};
    if (!stored->rows.empty()) {
      auto unmarked = tx.query(
          "UPDATE `users` SET `period_counts_zone` = NULL WHERE `period_counts_zone` = ?", {name});
      if (!unmarked) return unmarked.error();
      auto removed = tx.query("DELETE FROM `zone_offsets` WHERE `zone` = ?", {name});
      if (!removed) return removed.error();
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      std::string until = i + 1 < wanted.size() ? wanted[i + 1].utcFrom : kLastInstant;
      auto added = tx.query(
          "INSERT INTO `zone_offsets` (`zone`, `utc_from`, `utc_until`, `offset_seconds`) "
          "VALUES (?, ?, ?, ?)",
          {name, wanted[i].utcFrom, until, std::int64_t{wanted[i].offsetSeconds}});
      if (!added) return added.error();
    }
    return {};
  });
  return outcome.status;
}

}  // namespace tunelark::reads
