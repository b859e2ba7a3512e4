// The Last.fm 2.0 scrobbling API (pylast, the npm Last.fm clients and the many apps that
// let their API root be set), under /apis/lastfm/2.0/ and, for clients whose path is fixed,
// /2.0 and /2.0/: auth.getMobileSession, auth.getSession, track.updateNowPlaying and
// track.scrobble, with method names matched without regard to letter case. Answers are
// Last.fm's XML, or JSON with format=json, and its error codes.
//
// What a tunelark account is to a Last.fm client: the user name, the ingest token as the
// password, and an API key and secret of the account's own (lastFmCredentials): every
// signed call is checked with the secret of its key. Stateless apart from the backend; safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "http/message.h"
#include "protocols/client_backend.h"
#include "protocols/session_keys.h"

namespace tunelark::protocols {

inline constexpr std::string_view kLastFmRoot = "/apis/lastfm/2.0";
inline constexpr std::string_view kSourceLastFm = "lastfm";
inline constexpr size_t kMaxLastFmScrobbles = 50;

struct LastFmCredentials {
  std::string apiKey;     // the account's UUID as 32 hexadecimal digits
  std::string apiSecret;  // 32 hexadecimal digits, derived from the current ingest token
};

// The key and secret of an account, under the service's secret.
LastFmCredentials lastFmCredentials(std::string_view secret, std::string_view userUuid,
                                    std::string_view token);

// One call's parameters, and its answers in the format it asks for.
class LastFmCall;

class LastFm {
 public:
  // `secret` is the service's own; `addressOf` gives a request's 16-byte client address.
  // `backend` must outlive this object; `clock` is what scrobbles' times are checked against.
  LastFm(ClientBackend& backend, std::string secret,
         std::function<std::string(const http::Request&)> addressOf, WallClock clock);

  LastFmCredentials credentials(std::string_view userUuid, std::string_view token) const;

  // Answers every request under the Last.fm roots.
  http::Response handle(const http::Request& request) const;

 private:
  // The account whose API key signed the call, or the refusal.
  std::variant<accounts::User, http::Response> signer(const LastFmCall& call) const;
  // The refusal of a call whose session key is no key of the signer's; nothing when it is.
  std::optional<http::Response> sessionRefusal(const LastFmCall& call,
                                               const accounts::User& owner) const;
  http::Response sessionAnswer(const LastFmCall& call, const accounts::User& owner) const;

  // The methods, each for a signed call.
  http::Response getMobileSession(const LastFmCall& call, const accounts::User& owner) const;
  http::Response getSession(const LastFmCall& call, const accounts::User& owner) const;
  http::Response updateNowPlaying(const LastFmCall& call, const accounts::User& owner) const;
  http::Response scrobble(const LastFmCall& call, const accounts::User& owner) const;

  ClientBackend& backend_;
  std::string secret_;
  SessionKeys sessions_;
  std::function<std::string(const http::Request&)> addressOf_;
  WallClock clock_;
};

// api_sig of a call: md5 of the names and values sorted by name in byte order (format,
// callback and api_sig left out), followed by the secret; 32 lower-case hex digits.
std::string lastFmSignature(const std::vector<std::pair<std::string, std::string>>& params,
                            std::string_view secret);

}  // namespace tunelark::protocols
