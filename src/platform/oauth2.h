// The OAuth 2.0 authorisation-code flow as a client: the authorisation address, the exchange
// of a code for a token, the refresh of an expired access token, and TokenSource, which hands
// out a valid access token and refreshes it when needed.
//
// The free functions are stateless and safe from any thread. A TokenSource belongs to one
// caller at a time (one user's poll); it is not safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace tunelark::platform {

struct OAuthConfig {
  std::string clientId;
  std::string clientSecret;
  std::string authUrl;   // the authorisation endpoint
  std::string tokenUrl;  // the token endpoint
  std::string redirectUrl;
  std::vector<std::string> scopes;
};

struct OAuth2Token {
  std::string accessToken;
  std::string tokenType = "Bearer";
  std::string refreshToken;
  // Zero: the token carries no expiry (or one beyond a century) and is used until the server
  // refuses it.
  std::chrono::system_clock::time_point expiry{};
};

// The address to send the browser to: client id, redirect address, response_type=code, the
// scopes separated by spaces and the state, all percent-encoded.
std::string authCodeUrl(const OAuthConfig& config, std::string_view state);

// Exchanges an authorisation code at the token endpoint (client credentials in an HTTP Basic
// header, the code and the redirect address in the form body). Errors for a transport failure,
// a status other than 200 or an answer without an access token; the text names the cause
// (status and the server's "error" code), never a secret.
Result<OAuth2Token> exchangeCode(HttpClient& http, const OAuthConfig& config, std::string_view code,
                                 const WallClock& now);

// Gets a new access token with the refresh token. When the answer carries no new refresh
// token the old one is kept in the result.
Result<OAuth2Token> refreshToken(HttpClient& http, const OAuthConfig& config,
                                 const OAuth2Token& current, const WallClock& now);

class TokenSource {
 public:
  TokenSource(HttpClient& http, OAuthConfig config, OAuth2Token token, WallClock now);

  // A token that has not expired (refreshing it first when it has, or expires within ten
  // seconds). Errors when the refresh fails; the held token is then unchanged.
  Result<OAuth2Token> token();
  // The token as held now, refreshed or not.
  const OAuth2Token& current() const { return token_; }
  // Whether token() ever replaced the token it was built with.
  bool refreshed() const { return refreshed_; }

 private:
  HttpClient& http_;
  OAuthConfig config_;
  OAuth2Token token_;
  WallClock now_;
  bool refreshed_ = false;
};

}  // namespace tunelark::platform
