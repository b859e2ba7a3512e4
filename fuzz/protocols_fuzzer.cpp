// Feeds arbitrary text to the readers of the client protocols: a ListenBrainz submission
// body, a query string or form body as Last.fm and Audioscrobbler clients send them, and the
// Last.fm 2.0 and Audioscrobbler 1.2 handlers themselves over an account kept in memory.
//
// A submission that is accepted must hold what the checks promise: one to a thousand
// listens, the listen type's rules on listened_at, names that are not blank, durations in
// range, identifiers that are UUIDs. A form read must give back what it was made of.
//
// For the handlers the first byte chooses the call and the rest, cut at NUL bytes, is the
// fuzzed part of its query and body. The target adds what a well-behaved client would send
// after it (the handshake's parameters and a valid token; the session key; the method, the
// API key and a correct api_sig over everything), so that the fuzzed pairs reach the readers
// of entries, and a fuzzed pair of the same name, which comes first, is what the handler
// reads. The answers must stay in the protocols' shapes, what was stored must be what the
// answer says, and a request whose credentials the fuzzed part left alone is never refused
// for them.
//
// First byte: bits 0-1 the call (0 handshake, 1 Audioscrobbler now playing, 2 Audioscrobbler
// submission, 3 Last.fm); bit 2 makes storing the listens fail. For the handshake bit 3
// proves the password hashed once instead of twice. For Last.fm bit 3 sends a POST (the
// second field its body), bit 4 asks for JSON, bits 5-6 name the method (track.scrobble,
// track.updateNowPlaying, auth.getMobileSession, auth.getSession), bit 7 proves the
// mobile session with authToken instead of the password.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz_input.h"
#include "http/query_string.h"
#include "ingest/dedup_key.h"
#include "memory_client_backend.h"
#include "protocols/audioscrobbler.h"
#include "protocols/lastfm.h"
#include "protocols/listenbrainz_submit.h"

namespace {

using tunelark::fuzz::fail;
namespace protocols = tunelark::protocols;

// The handlers' clock stands still here, so that a run tries the same inputs on any day.
constexpr std::int64_t kNowSeconds = 1'700'000'000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));

void checkSubmission(std::string_view body) {
  auto decoded = protocols::decodeSubmission(body, kNow);
  const auto* submission = std::get_if<protocols::Submission>(&decoded);
  if (submission == nullptr) {
    if (std::get<protocols::SubmissionError>(decoded).error.empty()) fail("empty refusal", body);
    return;
  }
  const auto& listens = submission->listens;
  if (listens.empty() || listens.size() > protocols::kMaxListensPerRequest) fail("count", body);
  if (submission->type != protocols::ListenType::kImport && listens.size() != 1) {
    fail("more than one listen", body);
  }
  for (const auto& listen : listens) {
    bool playing = submission->type == protocols::ListenType::kPlayingNow;
    if (playing == listen.listenedAt.has_value()) fail("listened_at", body);
    if (listen.listenedAt &&
        (*listen.listenedAt < protocols::kEarliestListen ||
         *listen.listenedAt >= 1'700'000'000 + protocols::kLatestListenAhead)) {
      fail("listened_at bounds", body);
    }
    if (listen.artistNames.empty() || listen.trackName.empty()) fail("blank names", body);
    for (const auto& name : listen.artistNames) {
      if (name.empty()) fail("blank artist", body);
    }
    if (listen.durationMs &&
        (*listen.durationMs <= 0 || *listen.durationMs > protocols::kLongestDuration * 1000)) {
      fail("duration", body);
    }
    for (const auto& mbid : listen.artistMbids) {
      if (!protocols::isUuid(mbid)) fail("artist mbid", body);
    }
    if (!listen.recordingMbid.empty() && !protocols::isUuid(listen.recordingMbid)) {
      fail("recording mbid", body);
    }
    if (!listen.releaseMbid.empty() && !protocols::isUuid(listen.releaseMbid)) {
      fail("release mbid", body);
    }
  }
}

void checkForm(std::string_view raw) {
  auto form = tunelark::http::QueryString::parse(raw);
  for (const auto& [name, value] : form.pairs()) {
    auto first = form.first(name);
    if (!first) fail("a read name is not found", raw);
  }
  (void)protocols::lastFmSignature(form.pairs(), "secret");
}

constexpr const char* kServiceSecret = "fuzz-service-secret";
constexpr const char* kUserUuid = "0190f3a2-5c4d-7e8f-9a0b-1c2d3e4f5a6b";
constexpr const char* kUsername = "Listener";
constexpr const char* kIngestToken = "fuzzIngestTokenAbcdefghijklmnopq";

// True when the fuzzed text holds a pair of one of these names.
bool names(const tunelark::http::QueryString& fuzzed,
           std::initializer_list<std::string_view> list) {
  for (std::string_view name : list) {
    if (fuzzed.has(name)) return true;
  }
  return false;
}

tunelark::http::Request request(std::string method, std::string path, std::string rawQuery,
                                std::string body) {
  tunelark::http::Request made;
  made.method = std::move(method);
  made.path = std::move(path);
  made.rawQuery = std::move(rawQuery);
  made.body = std::move(body);
  made.headers.set("Host", "127.0.0.1:8080");
  return made;
}

// The account, both handlers over it, and the session keys a client holds after it logged in
// through them.
struct Harness {
  Harness() {
    std::string t = std::to_string(kNowSeconds);
    auto shaken = tunelark::protocols::handleAudioscrobbler(
        scrobbler(), request("GET", std::string(tunelark::protocols::kAudioscrobblerRoot) + "/",
                             handshakeDefaults(t) + "&a=" + handshakeProof(t, false), ""));
    if (!shaken.body.starts_with("OK\n")) fail("the handshake of the harness", shaken.body);
    scrobblerKey = shaken.body.substr(3, shaken.body.find('\n', 3) - 3);

    std::string query = "method=auth.getMobileSession&api_key=" + credentials.apiKey +
                        "&username=" + kUsername + "&password=" + kIngestToken;
    query +=
        "&api_sig=" + tunelark::protocols::lastFmSignature(
                          tunelark::http::QueryString::parse(query).pairs(), credentials.apiSecret);
    auto session = lastFm.handle(request("GET", "/2.0/", query, ""));
    auto start = session.body.find("<key>"), end = session.body.find("</key>");
    if (start == std::string::npos || end == std::string::npos) {
      fail("the mobile session of the harness", session.body);
    }
    lastFmKey = session.body.substr(start + 5, end - start - 5);
  }

  tunelark::protocols::AudioscrobblerServices scrobbler() {
    return {backend, scrobblerSessions, addressOf, clock};
  }

  static std::string handshakeDefaults(const std::string& t) {
    return "hs=true&p=1.2&c=fzz&v=1.0&u=" + std::string(kUsername) + "&t=" + t;
  }

  // The handshake's `a` for the time text `t`: md5(md5(password) + t), or md5(password + t)
  // as the clients that take the ingest token for a hashed password send it.
  static std::string handshakeProof(const std::string& t, bool hashedOnce) {
    using tunelark::ingest::getMd5;
    return hashedOnce ? getMd5(kIngestToken + t) : getMd5(getMd5(kIngestToken) + t);
  }

  static std::string addressOf(const tunelark::http::Request&) {
    return std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16);
  }

  static tunelark::accounts::User account() {
    tunelark::accounts::User made;
    made.UUID = kUserUuid;
    made.Username = kUsername;
    made.Token = kIngestToken;
    return made;
  }

  tunelark::fuzz::MemoryClientBackend backend{account()};
  tunelark::protocols::SessionKeys scrobblerSessions{kServiceSecret, "audioscrobbler-1.2"};
  tunelark::WallClock clock = [] { return kNow; };
  tunelark::protocols::LastFm lastFm{backend, kServiceSecret, addressOf, clock};
  tunelark::protocols::LastFmCredentials credentials = lastFm.credentials(kUserUuid, kIngestToken);
  std::string scrobblerKey;
  std::string lastFmKey;
};

Harness& harness() {
  static Harness made;
  return made;
}

// Every Audioscrobbler answer is plain text of lines that each end in a line end.
void checkLines(const tunelark::http::Response& answer, std::string_view input) {
  if (answer.body.empty() || !answer.body.ends_with('\n')) fail("an answer's last line", input);
  if (answer.headers.value("Content-Type") != "text/plain; charset=utf-8") {
    fail("an answer's type", input);
  }
}

void checkStored(const tunelark::ingest::ListenRecord& record, std::string_view input) {
  auto at = std::chrono::duration_cast<std::chrono::seconds>(record.listenedAt.time_since_epoch());
  if (record.userUuid != kUserUuid) fail("a listen stored for another account", input);
  if (record.artists.size() != 1 || record.artists[0].name.empty() || record.track.empty()) {
    fail("a listen stored without artist or track", input);
  }
  if (at.count() < protocols::kEarliestListen) fail("a listen stored too early", input);
  if (record.durationSeconds < 0) fail("a negative duration stored", input);
}

void checkHandshake(Harness& h, std::uint8_t control, std::string_view fuzzed) {
  std::string query =
      std::string(fuzzed) + "&" + Harness::handshakeDefaults(std::to_string(kNowSeconds));
  std::string t = tunelark::http::QueryString::parse(query).value("t");
  query += "&a=" + Harness::handshakeProof(t, control & 0x08);
  auto answer = tunelark::protocols::handleAudioscrobbler(
      h.scrobbler(), request("GET", std::string(protocols::kAudioscrobblerRoot), query, ""));
  checkLines(answer, query);
  if (!names(tunelark::http::QueryString::parse(fuzzed), {"hs", "p", "u", "t", "a"}) &&
      answer.body.substr(0, 68) != "OK\n" + h.scrobblerKey + "\n") {
    fail("a handshake with the account's own proof refused", query);
  }
}

void checkNowPlaying(Harness& h, std::string_view fuzzed) {
  std::string body = std::string(fuzzed) + "&s=" + h.scrobblerKey;
  auto answer = tunelark::protocols::handleAudioscrobbler(
      h.scrobbler(),
      request("POST", std::string(protocols::kAudioscrobblerRoot) + "/nowplaying", "", body));
  checkLines(answer, body);
  bool ok = answer.body == "OK\n";
  if (ok != (h.backend.playing().size() == 1)) fail("now playing stored and answered", body);
  if (!names(tunelark::http::QueryString::parse(fuzzed), {"s"}) && answer.body == "BADSESSION\n") {
    fail("the handshake's session refused", body);
  }
  for (const auto& metadata : h.backend.playing()) {
    for (const char* name : {"artist_name", "track_name"}) {
      const auto* value = metadata.if_contains(name);
      if (value == nullptr || !value->is_string() || value->as_string().empty()) {
        fail("now playing without artist or track", body);
      }
    }
  }
}

void checkSubmissions(Harness& h, std::string_view fuzzed) {
  std::string body = std::string(fuzzed) + "&s=" + h.scrobblerKey;
  auto answer = tunelark::protocols::handleAudioscrobbler(
      h.scrobbler(),
      request("POST", std::string(protocols::kAudioscrobblerRoot) + "/submission", "", body));
  checkLines(answer, body);
  if (!names(tunelark::http::QueryString::parse(fuzzed), {"s"}) && answer.body == "BADSESSION\n") {
    fail("the handshake's session refused", body);
  }
  const auto& stored = h.backend.stored();
  if (answer.body != "OK\n" && !stored.empty()) fail("listens stored for a refusal", body);
  if (stored.size() > protocols::kMaxAudioscrobblerSubmissions) fail("too many listens", body);
  for (const auto& record : stored) {
    checkStored(record, body);
    if (record.source != protocols::kSourceAudioscrobbler) fail("a listen's source", body);
  }
}

// The Last.fm error code of an answer, 0 for none; fails when the answer is in neither shape.
int lastFmErrorCode(const tunelark::http::Response& answer, bool json, std::string_view input) {
  if (json) {
    // The handlers repeat the client's own bytes, which need not be UTF-8.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code error;
    auto value = boost::json::parse(answer.body, error, {}, options);
    if (error || !value.is_object()) fail("a JSON answer that does not parse", input);
    const auto* code = value.as_object().if_contains("error");
    if (code == nullptr) return 0;
    if (!code->is_int64()) fail("an error code that is no number", input);
    return static_cast<int>(code->as_int64());
  }
  constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<lfm status=\"";
  if (!answer.body.starts_with(kHead) || !answer.body.ends_with("</lfm>\n")) {
    fail("an XML answer's frame", input);
  }
  if (answer.body.compare(kHead.size(), 4, "ok\">") == 0) return 0;
  auto at = answer.body.find("<error code=\"");
  if (at == std::string::npos) fail("a failed XML answer without its code", input);
  int code = 0;
  const char* digits = answer.body.data() + at + 13;
  std::from_chars(digits, answer.body.data() + answer.body.size(), code);
  return code;
}

// The accepted count of a track.scrobble answer.
std::optional<std::int64_t> acceptedCount(const tunelark::http::Response& answer, bool json) {
  std::int64_t count = 0;
  if (json) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    auto value = boost::json::parse(answer.body, {}, options);
    const auto* accepted = value.as_object().if_contains("scrobbles");
    if (accepted != nullptr && accepted->is_object()) {
      accepted = accepted->as_object().if_contains("@attr");
    }
    if (accepted != nullptr && accepted->is_object()) {
      accepted = accepted->as_object().if_contains("accepted");
    }
    if (accepted == nullptr || !accepted->is_number()) return std::nullopt;
    return accepted->to_number<std::int64_t>();
  }
  auto at = answer.body.find("<scrobbles accepted=\"");
  if (at == std::string::npos) return std::nullopt;
  const char* digits = answer.body.data() + at + 21;
  std::from_chars(digits, answer.body.data() + answer.body.size(), count);
  return count;
}

void checkLastFm(Harness& h, std::uint8_t control, std::string_view fuzzedQuery,
                 std::string_view fuzzedBody) {
  static constexpr const char* kMethods[] = {"track.scrobble", "track.updateNowPlaying",
                                             "auth.getMobileSession", "auth.getSession"};
  const int method = (control >> 5) & 3;
  const bool post = control & 0x08;
  std::string defaults =
      std::string("method=") + kMethods[method] + "&api_key=" + h.credentials.apiKey;
  if (method <= 1) defaults += "&sk=" + h.lastFmKey;
  if (method == 2) {
    defaults += std::string("&username=") + kUsername;
    defaults += control & 0x80
                    ? "&authToken=" + tunelark::ingest::getMd5(
                                          kUsername + tunelark::ingest::getMd5(kIngestToken))
                    : std::string("&password=") + kIngestToken;
  }
  if (method == 3) defaults += std::string("&token=") + kIngestToken;
  if (control & 0x10) defaults += "&format=json";

  std::string query(fuzzedQuery), body;
  std::string& last = post ? body : query;
  if (post) body = fuzzedBody;
  last += "&" + defaults;
  auto params = tunelark::http::QueryString::parse(post ? query + "&" + body : query);
  last += "&api_sig=" + protocols::lastFmSignature(params.pairs(), h.credentials.apiSecret);
  std::string input = query + "\n" + body;

  auto answer = h.lastFm.handle(request(post ? "POST" : "GET", "/2.0/", query, body));
  const bool json = params.value("format") == "json";
  if (answer.headers.value("Content-Type") !=
      (json ? "application/json" : "text/xml; charset=utf-8")) {
    fail("an answer's type", input);
  }
  const int code = lastFmErrorCode(answer, json, input);
  if ((code == 0) != (answer.status == 200)) fail("an error code and its status", input);

  auto fuzzed = tunelark::http::QueryString::parse(std::string(fuzzedQuery) + "&" +
                                                   (post ? std::string(fuzzedBody) : ""));
  bool ownCredentials = !names(
      fuzzed, {"method", "api_key", "api_sig", "sk", "username", "password", "authToken", "token"});
  if (ownCredentials && code != 0 && code != 6 && code != 16) {
    fail("a call with the account's own credentials refused", input);
  }
  if (method == 1 && code == 0 && ownCredentials && h.backend.playing().size() != 1) {
    fail("now playing answered but not stored", input);
  }
  const auto& stored = h.backend.stored();
  if (code != 0 && !stored.empty()) fail("listens stored for a refusal", input);
  for (const auto& record : stored) {
    checkStored(record, input);
    if (record.durationSeconds > protocols::kLongestDuration) fail("a duration too long", input);
    if (record.source != protocols::kSourceLastFm) fail("a listen's source", input);
  }
  if (method == 0 && code == 0 && ownCredentials) {
    auto accepted = acceptedCount(answer, json);
    if (!accepted || *accepted != static_cast<std::int64_t>(stored.size())) {
      fail("the accepted count is not what was stored", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tunelark::fuzz::asText(data, size);
  checkSubmission(text);
  checkForm(text);
  if (size == 0) return 0;

  Harness& h = harness();
  const std::uint8_t control = data[0];
  auto fields = tunelark::fuzz::splitFields(text.substr(1), 2);
  h.backend.clear();
  h.backend.failStoring(control & 0x04);
  switch (control & 3) {
    case 0:
      checkHandshake(h, control, fields[0]);
      break;
    case 1:
      checkNowPlaying(h, fields[0]);
      break;
    case 2:
      checkSubmissions(h, fields[0]);
      break;
    default:
      checkLastFm(h, control, fields[0], fields[1]);
  }
  return 0;
}
