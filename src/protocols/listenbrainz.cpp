#include "protocols/listenbrainz.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "accounts/ingest_tokens.h"
#include "accounts/users.h"
#include "accounts/visibility.h"
#include "base/bounded_number.h"
#include "base/log.h"
#include "base/metrics.h"
#include "http/client_share.h"
#include "http/json.h"
#include "http/message.h"
#include "http/query_string.h"
#include "http/router.h"
#include "imports/batch_store.h"
#include "imports/name_keys.h"
#include "ingest/listen_record.h"
#include "protocols/listenbrainz_submit.h"
#include "protocols/playing_now.h"
#include "store/sql_time.h"

namespace tunelark::protocols {
namespace json = boost::json;
namespace {

constexpr std::int64_t kDefaultListenCount = 25;
// Later than any listen (the year 2223), and early enough that a time point in nanoseconds
// holds it: bounds from the query are clamped to it.
constexpr std::int64_t kFarFuture = 8'000'000'000;
constexpr std::string_view kSpotifyTrackAddress = "https://open.spotify.com/track/";

http::Response jsonReply(const json::value& body, int status = 200) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = http::encodeJson(body);
  return response;
}

http::Response errorReply(int code, std::string_view text) {
  return jsonReply(json::object{{"code", code}, {"error", text}}, code);
}

// The token of "Authorization: Token <token>": nothing without the header, an empty text
// for a header of another form.
std::optional<std::string> authorizationToken(const http::Request& request) {
  auto header = request.headers.get("Authorization");
  if (!header) return std::nullopt;
  std::string_view value = *header;
  constexpr std::string_view kScheme = "token ";
  if (value.size() <= kScheme.size() || !http::equalsIgnoreCase(value.substr(0, 6), kScheme)) {
    return std::string();
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty() || value.find(' ') != std::string_view::npos) return std::string();
  return std::string(value);
}

// A failed look-up of a token says nothing of the token: clients retry a 503, where a 401
// has them stop until their user looks.
http::Response lookUpFailed() {
  return errorReply(503, "The token could not be checked. Please try again.");
}

struct Caller {
  std::optional<std::string> userUuid;
  http::Response refusal;
};

Caller authorize(const ListenBrainzServices& services, const http::Request& request) {
  auto token = authorizationToken(request);
  if (!token)
    return {std::nullopt, errorReply(401, "You need to provide an Authorization header.")};
  if (token->empty())
    return {std::nullopt, errorReply(401, "Provided Authorization header is invalid.")};
  auto uuid = accounts::findUserUuidForToken(services.db, services.cache, *token);
  if (!uuid) return {std::nullopt, lookUpFailed()};
  if (!*uuid) return {std::nullopt, errorReply(401, "Invalid authorization token.")};
  return {**uuid, {}};
}

// The reader of a user's listens: the owner of the token the request shows, or nobody, also
// for a token that names no account: these reads ask for none, and a client that sends its
// token everywhere still reads a public account. A failed look-up is an error, since the
// token's owner might see what nobody may.
Result<accounts::Reader> readerOf(const ListenBrainzServices& services,
                                  const http::Request& request) {
  auto token = authorizationToken(request);
  if (!token || token->empty()) return accounts::Reader();
  auto uuid = accounts::findUserUuidForToken(services.db, services.cache, *token);
  if (!uuid) return uuid.error();
  if (!*uuid) return accounts::Reader();
  return accounts::Reader(**uuid);
}

ingest::ListenRecord toRecord(const SubmittedListen& listen, const std::string& userUuid,
                              const std::string& ip) {
  ingest::ListenRecord record;
  record.userUuid = userUuid;
  record.listenedAt = WallTime(std::chrono::seconds(listen.listenedAt.value_or(0)));
  bool paired = listen.artistMbids.size() == listen.artistNames.size();
  for (size_t i = 0; i < listen.artistNames.size(); ++i) {
    record.artists.push_back(
        ingest::ListenArtist{listen.artistNames[i], paired ? listen.artistMbids[i] : "", "", ""});
  }
  record.album = listen.releaseName;
  record.albumMbid = listen.releaseMbid;
  record.track = listen.trackName;
  record.trackMbid = listen.recordingMbid;
  record.trackSpotifyId = listen.spotifyId;
  record.durationSeconds = listen.durationMs.value_or(0) / 1000;
  record.source = kSourceListenBrainz;
  record.client = listen.client;
  if (!ip.empty()) record.ip = ip;
  return record;
}

// The listens of an `import` request, a backfill of up to a thousand, go through the imports'
// batched store on one transaction: a few statements for the whole request in place of several
// a listen, and the answer's all or nothing is what was stored. The decoding already held the
// listens to the window of times; the door's check is repeated here all the same.
Status storeImported(const ListenBrainzServices& services,
                     std::vector<ingest::ListenRecord>& records) {
  std::vector<ingest::ListenRecord> accepted;
  accepted.reserve(records.size());
  for (auto& record : records) {
    if (ingest::listenTimeRefusal(record).empty()) {
      accepted.push_back(std::move(record));
    } else {
      metrics::countListen(record.source, metrics::ListenOutcome::kRefused);
    }
  }
  imports::NameKeys keys;
  auto stored =
      imports::storeBatchOnItsOwn(services.db, accepted, keys, ingest::DeletedPlays::kKeepOut);
  if (!stored) return stored.error();
  return {};
}

}  // namespace

http::Response submitListens(const ListenBrainzServices& services, const http::Request& request,
                             const std::string& ip) {
  Caller caller = authorize(services, request);
  if (!caller.userUuid) return caller.refusal;
  auto decoded = decodeSubmission(request.body, services.now());
  if (const auto* refused = std::get_if<SubmissionError>(&decoded)) {
    // Refused whole, as ListenBrainz clients expect: one refusal, whatever it held.
    metrics::countListen(kSourceListenBrainz, metrics::ListenOutcome::kRefused);
    return errorReply(400, refused->error);
  }
  const Submission& submission = std::get<Submission>(decoded);
  if (submission.type == ListenType::kPlayingNow) {
    const SubmittedListen& listen = submission.listens.front();
    std::optional<std::chrono::seconds> length;
    if (listen.durationMs) length = std::chrono::seconds(*listen.durationMs / 1000);
    setPlayingNow(services.cache, *caller.userUuid, listen.trackMetadata, length,
                  kSourceListenBrainz, services.now());
    return jsonReply(json::object{{"status", "ok"}});
  }
  std::vector<ingest::ListenRecord> records;
  records.reserve(submission.listens.size());
  for (const auto& listen : submission.listens) {
    records.push_back(toRecord(listen, *caller.userUuid, ip));
    records.back().receivedAt = services.now();
  }
  Status stored = submission.type == ListenType::kImport
                      ? storeImported(services, records)
                      : ingest::storeListens(services.db, records).status;
  if (!stored) {
    logf("Failed to store {} ListenBrainz listens of {}: {}", records.size(), *caller.userUuid,
         stored.error().message);
    // Clients send again after a 503; the listens stored before the failure are then
    // recognised as stored.
    return errorReply(503, "The listens could not be stored. Please try again.");
  }
  return jsonReply(json::object{{"status", "ok"}});
}

http::Response validateToken(const ListenBrainzServices& services, const http::Request& request) {
  auto token = authorizationToken(request);
  if (!token) token = http::QueryString::parse(request.rawQuery).first("token");
  if (!token || token->empty()) {
    return errorReply(400, "You need to provide an Authorization token.");
  }
  auto uuid = accounts::findUserUuidForToken(services.db, services.cache, *token);
  if (!uuid) return lookUpFailed();
  std::optional<accounts::User> user;
  if (*uuid) {
    auto found = accounts::findUserByUUID(services.db, **uuid);
    if (!found) {
      logf("Failed to read the account of a token: {}", found.error().message);
      return lookUpFailed();
    }
    if (*found && !(*found)->Username.empty()) user = std::move(**found);
  }
  if (!user) {
    return jsonReply(json::object{{"code", 200}, {"message", "Token invalid."}, {"valid", false}});
  }
  return jsonReply(json::object{
      {"code", 200}, {"message", "Token valid."}, {"valid", true}, {"user_name", user->Username}});
}

namespace {

// A non-negative integer query value: nothing when absent, an error text when malformed.
struct Bound {
  std::optional<std::int64_t> value;
  bool malformed = false;
};
Bound readBound(const http::QueryString& query, std::string_view name) {
  auto text = query.first(name);
  if (!text) return {};
  auto value = readBoundedNumber(*text, 0, std::numeric_limits<std::int64_t>::max());
  if (!value) return {{}, true};
  return {*value, false};
}

std::int64_t unixSeconds(WallTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

WallTime fromUnixSeconds(std::int64_t seconds) {
  seconds = std::clamp<std::int64_t>(seconds, 0, kFarFuture);
  return WallTime(std::chrono::seconds(seconds));
}

struct StoredArtist {
  std::string name;
  std::string mbid;
};

json::object listenOf(const store::Row& row, const std::vector<StoredArtist>& artists,
                      const std::string& userName) {
  // Columns: uuid, created_at, source, track name, track mbid, spotify id, length, album name,
  // album mbid.
  std::int64_t at = 0;
  if (auto time = store::parseSqlTime(row[1].value_or(""))) at = unixSeconds(*time);
  json::array names;
  json::array mbids;
  std::string joined;
  for (const auto& artist : artists) {
    names.emplace_back(artist.name);
    if (!artist.mbid.empty()) mbids.emplace_back(artist.mbid);
    joined += (joined.empty() ? "" : ", ") + artist.name;
  }
  json::object info;
  info["artist_names"] = std::move(names);
  if (!mbids.empty()) info["artist_mbids"] = std::move(mbids);
  if (!row[4].value_or("").empty()) info["recording_mbid"] = *row[4];
  if (!row[8].value_or("").empty()) info["release_mbid"] = *row[8];
  std::int64_t length = 0;
  std::string lengthText = row[6].value_or("0");
  std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (length > 0) info["duration_ms"] = length * 1000;
  if (!row[5].value_or("").empty()) {
    info["spotify_id"] = std::string(kSpotifyTrackAddress) + *row[5];
  }
  info["submission_client"] = row[2].value_or("");
  json::object metadata;
  metadata["artist_name"] = joined;
  metadata["track_name"] = row[3].value_or("");
  if (!row[7].value_or("").empty()) metadata["release_name"] = *row[7];
  metadata["additional_info"] = std::move(info);
  json::object listen;
  listen["track_metadata"] = std::move(metadata);
  listen["listened_at"] = at;
  listen["inserted_at"] = at;
  listen["recording_msid"] = row[0].value_or("");
  listen["user_name"] = userName;
  return listen;
}

}  // namespace

http::Response userListens(const ListenBrainzServices& services, const http::Request& request) {
  std::string_view userName = request.pathVariable("user");
  auto query = http::QueryString::parse(request.rawQuery);
  Bound minTs = readBound(query, "min_ts");
  Bound maxTs = readBound(query, "max_ts");
  Bound count = readBound(query, "count");
  if (minTs.malformed) return errorReply(400, "min_ts should be a positive integer.");
  if (maxTs.malformed) return errorReply(400, "max_ts should be a positive integer.");
  if (count.malformed) return errorReply(400, "count should be a positive integer.");
  std::int64_t limit =
      std::min<std::int64_t>(count.value.value_or(kDefaultListenCount), kMaxListensPerRequest);

  auto reader = readerOf(services, request);
  if (!reader) return lookUpFailed();
  auto user = accounts::getReadableUserByUsername(services.db, *reader, userName);
  if (!user || user->UUID.empty()) {
    return errorReply(404, fmt::format("Cannot find user: {}", userName));
  }
  // The bounds are exclusive and in whole seconds, while listens keep their fraction.
  WallTime after =
      minTs.value ? fromUnixSeconds(std::min(*minTs.value, kFarFuture) + 1) : WallTime();
  WallTime before = fromUnixSeconds(maxTs.value.value_or(kFarFuture));
  // With only a lower bound, the listens just after it are the ones asked for.
  bool fromBelow = minTs.value && !maxTs.value;
  // The page is read from the user's (user, created_at) index, a range of both parts in
  // order, stopped after `limit` rows, and only those rows are joined. Left to itself the
  // optimizer starts from `tracks` for a user with a long history and sorts all of it, or
  // reads the index by the user alone, through every listen newer than max_ts. Listens of
  // one instant come in key order.
  std::string sql = fmt::format(
      "SELECT BIN_TO_UUID(`s`.`uuid`, true), `s`.`created_at`, `s`.`source`, `t`.`name`, "
      "`t`.`mbid`, `t`.`spotify_id`, `t`.`length`, "
      "(SELECT `al`.`name` FROM `track_album` `ta` JOIN `albums` `al` ON `al`.`uuid` = "
      "`ta`.`album` WHERE `ta`.`track` = `t`.`uuid` ORDER BY `al`.`uuid` LIMIT 1), "
      "(SELECT `al`.`mbid` FROM `track_album` `ta` JOIN `albums` `al` ON `al`.`uuid` = "
      "`ta`.`album` WHERE `ta`.`track` = `t`.`uuid` ORDER BY `al`.`uuid` LIMIT 1), "
      "BIN_TO_UUID(`t`.`uuid`, true) "
      "FROM `scrobbles` `s` FORCE INDEX (`scrobbles_user_created_at`) STRAIGHT_JOIN `tracks` `t` "
      "ON `t`.`uuid` = `s`.`track` "
      "WHERE `s`.`user` = UUID_TO_BIN(?, true) AND `s`.`created_at` >= ? AND `s`.`created_at` "
      "< ? ORDER BY `s`.`created_at` {0}, `s`.`uuid` {0} LIMIT {1}",
      fromBelow ? "ASC" : "DESC", limit);
  auto rows = services.db.query(
      sql, {user->UUID, store::formatSqlTime(after), store::formatSqlTime(before)});
  if (!rows) {
    logf("Failed to read the listens of {}: {}", userName, rows.error().message);
    return errorReply(503, "The listens could not be read. Please try again.");
  }
  if (fromBelow) std::reverse(rows->rows.begin(), rows->rows.end());

  std::map<std::string, std::vector<StoredArtist>> artistsOf;
  if (!rows->rows.empty()) {
    std::string marks;
    std::vector<store::SqlParam> tracks;
    for (const auto& row : rows->rows) {
      std::string track = row[9].value_or("");
      if (artistsOf.contains(track)) continue;
      artistsOf[track];
      marks += marks.empty() ? "UUID_TO_BIN(?, true)" : ", UUID_TO_BIN(?, true)";
      tracks.emplace_back(track);
    }
    auto linked = services.db.query(
        "SELECT BIN_TO_UUID(`ta`.`track`, true), `a`.`name`, `a`.`mbid` FROM `track_artist` `ta` "
        "JOIN `artists` `a` ON `a`.`uuid` = `ta`.`artist` WHERE `ta`.`track` IN (" +
            marks + ") ORDER BY `a`.`name`",
        tracks);
    if (!linked) {
      logf("Failed to read the artists of listens of {}: {}", userName, linked.error().message);
      return errorReply(503, "The listens could not be read. Please try again.");
    }
    for (const auto& row : linked->rows) {
      artistsOf[row[0].value_or("")].push_back({row[1].value_or(""), row[2].value_or("")});
    }
  }
  json::array listens;
  for (const auto& row : rows->rows) {
    listens.push_back(listenOf(row, artistsOf[row[9].value_or("")], user->Username));
  }

  std::int64_t latest = 0;
  std::int64_t oldest = 0;
  auto span = services.db.query(
      "SELECT MAX(`created_at`), MIN(`created_at`) FROM `scrobbles` WHERE `user` = "
      "UUID_TO_BIN(?, true)",
      {user->UUID});
  if (span && !span->rows.empty()) {
    if (auto time = store::parseSqlTime(span->rows[0][0].value_or(""))) latest = unixSeconds(*time);
    if (auto time = store::parseSqlTime(span->rows[0][1].value_or(""))) oldest = unixSeconds(*time);
  }
  json::object payload;
  payload["count"] = listens.size();
  payload["listens"] = std::move(listens);
  payload["latest_listen_ts"] = latest;
  payload["oldest_listen_ts"] = oldest;
  payload["user_id"] = user->Username;
  return jsonReply(json::object{{"payload", std::move(payload)}});
}

http::Response userPlayingNow(const ListenBrainzServices& services, const http::Request& request) {
  std::string_view userName = request.pathVariable("user");
  auto reader = readerOf(services, request);
  if (!reader) return lookUpFailed();
  auto user = accounts::getReadableUserByUsername(services.db, *reader, userName);
  if (!user || user->UUID.empty()) {
    return errorReply(404, fmt::format("Cannot find user: {}", userName));
  }
  json::array listens;
  if (auto playing = getPlayingNow(services.cache, user->UUID)) {
    listens.push_back(json::object{{"track_metadata", std::move(*playing)},
                                   {"user_name", user->Username},
                                   {"playing_now", true}});
  }
  json::object payload;
  payload["count"] = listens.size();
  payload["user_id"] = user->Username;
  payload["playing_now"] = true;
  payload["listens"] = std::move(listens);
  return jsonReply(json::object{{"payload", std::move(payload)}});
}

http::Response listenBrainzNotAllowed(const http::Request&) {
  return errorReply(405, "The method is not allowed for the requested URL.");
}

http::Response listenBrainzNotFound(const http::Request&) { return errorReply(404, "Not found"); }

namespace {

// The path from its "/1/", under either root; the path itself when it is under neither.
std::string_view belowRoot(std::string_view path) {
  if (path.starts_with(kListenBrainzRoot)) path.remove_prefix(kListenBrainzRoot.size());
  return path;
}

// A submission as the router finds it, told by the target before it is decoded and cleaned.
bool isSubmission(const http::Request& header) {
  if (header.method != "POST") return false;
  std::string_view target = belowRoot(
      std::string_view(header.target).substr(0, std::string_view(header.target).find('?')));
  return target == "/1/submit-listens" || target == "/1/submit-listens/";
}

}  // namespace

http::HeadVerdict checkSubmissionHead(const ListenBrainzServices& services,
                                      store::AsyncCache& asyncCache, const http::Request& header) {
  if (!isSubmission(header)) return http::HeadAnswer{};
  auto bucket = services.limiter.GetLimiter(http::rateLimitKey(header, services.reverseProxies));
  auto& limiter = services.limiter;
  if (bucket->allowanceAt(limiter.now()).remaining == 0) {
    return http::allowanceRefusal(*bucket, limiter.now(), services.now());
  }
  // A refusal costs the connection what the handler's answer would have cost it.
  auto refuse = [services, bucket](http::Response refused) -> http::HeadAnswer {
    auto& bucketLimiter = services.limiter;
    if (!bucket->allow(bucketLimiter.now())) {
      return http::allowanceRefusal(*bucket, bucketLimiter.now(), services.now());
    }
    http::addAllowanceHeaders(refused, *bucket, bucketLimiter.now(), services.now());
    return refused;
  };
  auto token = authorizationToken(header);
  if (!token) return refuse(errorReply(401, "You need to provide an Authorization header."));
  if (token->empty()) return refuse(errorReply(401, "Provided Authorization header is invalid."));
  return http::HeadWait{[services, &asyncCache, refuse, token = std::move(*token)](
                            EventLoop& loop, std::function<void(http::HeadOutcome)> decided) {
    asyncCache.getRedisVal(
        loop, accounts::ingestTokenCacheKey(token),
        [services, refuse, token, decided = std::move(decided)](const std::string& cached) {
          if (!cached.empty()) return decided(http::HeadAnswer{});
          decided(http::HeadWork{[services, refuse, token]() -> http::HeadAnswer {
            auto uuid = accounts::findUserUuidForToken(services.db, services.cache, token);
            if (!uuid) return refuse(lookUpFailed());
            if (*uuid) return {};
            return refuse(errorReply(401, "Invalid authorization token."));
          }});
        });
  }};
}

std::optional<http::Response> listenBrainzBusyAnswer(int status, const http::Request& header) {
  std::string_view target = header.target;
  if (!target.starts_with(std::string(kListenBrainzRoot) + "/") &&
      !target.starts_with(kListenBrainzApi)) {
    return std::nullopt;
  }
  return errorReply(status, status == 429
                                ? "Too many bodies from your address at once. Please try again."
                                : "The server is receiving too much at once. Please try again.");
}

bool takesListenBrainzSubmission(const http::Request& header) {
  std::string_view target = header.target;
  target = belowRoot(target.substr(0, target.find('?')));
  return header.method == "POST" && target.starts_with(kListenBrainzApi) &&
         target.ends_with("/submit-listens") && header.headers.has("Authorization");
}

}  // namespace tunelark::protocols
