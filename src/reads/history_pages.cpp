#include "reads/history_pages.h"

#include "base/log.h"
#include "http/query_value.h"
#include "http/responses.h"
#include "reads/page_statements.h"
#include "reads/read_parameters.h"
#include "reads/read_statements.h"

namespace tunelark::reads {
namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr const char* kFetchFailure = "Failed to fetch scrobbles";

// Where a page starts: strictly after (time, key) in the order (created_at, uuid) descending.
struct Cursor {
  std::string time;  // as the database writes DATETIME(6)
  std::string key;   // 16 bytes
};

bool looksLikeUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

Result<Cursor> findCursor(store::Database& db, std::string_view userUuid,
                          const std::optional<std::string>& before) {
  // The newest possible position: every stored listen lies before it.
  if (!before) return Cursor{"9999-12-31 23:59:59.999999", std::string(16, '\xff')};
  if (looksLikeUuid(*before)) {
    auto rows = db.query(sql::listenPosition(), {*before, std::string(userUuid)});
    if (!rows) {
      logf("Failed to fetch scrobbles: {}", rows.error().message);
      return Error{kFetchFailure};
    }
    if (rows->rows.empty() || !rows->rows[0][0] || !rows->rows[0][1]) {
      return Error{kInvalidCursor, ErrorKind::kBadParameter};
    }
    return Cursor{rows->rows[0].text(0), rows->rows[0].text(1)};
  }
  auto time = parseInstant(*before);
  if (!time) return Error{kInvalidCursor, ErrorKind::kBadParameter};
  return Cursor{store::formatSqlTime(*time), std::string(16, '\0')};
}

}  // namespace

boost::json::object toJson(const ScrobblePage& page) {
  boost::json::object object = toJson(page.Response);
  boost::json::object& meta = object["meta"].as_object();
  if (page.Next) {
    meta["next"] = *page.Next;
  } else {
    meta["next"] = nullptr;
  }
  return object;
}

Result<ScrobblePage> getScrobblePage(store::Database& db, std::string_view userUuid,
                                     std::int64_t limit, const std::optional<std::string>& before,
                                     std::int64_t page) {
  // Checked first, so that a text that is not a UUID fails as on the first page.
  const store::SqlParam user[] = {std::string(userUuid)};
  auto total = store::getDbCount(db, sql::scrobbleCount(), user);
  if (!total) {
    logf("Failed to fetch scrobble count: {}", total.error().message);
    return Error{kFetchFailure};
  }
  auto cursor = findCursor(db, userUuid, before);
  if (!cursor) return cursor.error();

  // One listen and one item more than the page holds tell whether an older item exists and
  // whether the page's last listen has items beyond the limit.
  auto rows = db.query(sql::historyBefore(), {std::string(userUuid), cursor->time, cursor->time,
                                              store::Blob{cursor->key}, limit + 1, limit + 1});
  if (!rows) {
    logf("Failed to fetch scrobbles: {}", rows.error().message);
    return Error{kFetchFailure};
  }

  ScrobblePage result;
  auto& items = result.Response.Items;
  for (const auto& row : rows->rows) {
    auto time = store::parseSqlTime(row.text(1));
    bool complete = row.values.size() == 8 && time.has_value();
    for (size_t column = 0; complete && column < row.values.size(); ++column) {
      complete = row[column].has_value();
    }
    if (!complete) {
      logf("Failed to fetch scrobbles: unreadable row (created_at \"{}\")", row.text(1));
      return Error{kFetchFailure};
    }
    items.push_back(ScrobbleResponseItem{
        .UUID = row.text(0),
        .Timestamp = *time,
        .Artist = {row.text(2), row.text(3)},
        .Album = row.text(4),
        .Track = {row.text(5), row.text(6)},
        .Source = row.text(7),
    });
  }
  if (static_cast<std::int64_t>(items.size()) > limit) {
    const std::string cut = items[limit].UUID;
    items.resize(limit);
    // The page's last listen goes on in the next page's first item: it moves there whole,
    // unless it is the page's only listen.
    if (items.back().UUID == cut && items.front().UUID != cut) {
      while (items.back().UUID == cut) items.pop_back();
    }
    result.Next = items.back().UUID;
  }
  result.Response.Meta = {static_cast<std::int64_t>(items.size()), *total, page};
  return result;
}

bool wantsScrobblePage(const http::Request& request) {
  return hasAnyParameter(request.rawQuery, {"limit", "before"});
}

http::Response getScrobblePageRoute(store::Database& db, const http::Request& request,
                                    const std::string& reqUser) {
  auto limit = integerParameter(request.rawQuery, "limit", 1, kMaxLimit, kInvalidLimit);
  if (!limit) return http::throwBadReq(limit.error().message);
  auto page = integerParameter(request.rawQuery, "page", 1, INT32_MAX, kInvalidPage);
  if (!page) return http::throwBadReq(page.error().message);
  auto before = http::firstQueryValue(request.rawQuery, "before");
  auto result =
      getScrobblePage(db, reqUser, limit->value_or(kDefaultLimit), before, page->value_or(1));
  if (!result) {
    if (result.error().kind == ErrorKind::kBadParameter) return http::throwBadReq(result.error().message);
    return http::throwOkError(kFetchFailure);
  }
  return http::jsonAnswer(toJson(*result));
}

}  // namespace tunelark::reads
