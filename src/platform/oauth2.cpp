#include "platform/oauth2.h"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

namespace tunelark::platform {
namespace {

// A token that expires this soon is refreshed before use, so that it does not run out while a
// request is on its way.
constexpr auto kExpiryMargin = std::chrono::seconds(10);
constexpr double kLongestLifetime = 100.0 * 365 * 24 * 3600;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

Result<OAuth2Token> requestToken(HttpClient& http, const OAuthConfig& config, std::string body,
                                 const WallClock& now) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.tokenUrl;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.add("Accept", "application/json");
  // RFC 6749 section 2.3.1: both parts are form-encoded before they are joined.
  request.headers.add("Authorization", "Basic " + base64(percentEncode(config.clientId) + ":" +
                                                         percentEncode(config.clientSecret)));
  request.body = std::move(body);
  auto response = http.send(request);
  if (!response) return Error{"oauth2: cannot fetch token: " + response.error().message};

  boost::system::error_code parseError;
  auto parsed = boost::json::parse(response->body, parseError);
  const boost::json::object* object = parseError ? nullptr : parsed.if_object();
  if (response->status != 200) {
    std::string code;
    if (object != nullptr) {
      if (const auto* error = object->if_contains("error"); error && error->is_string()) {
        code = std::string(error->as_string());
      }
    }
    return Error{fmt::format("oauth2: cannot fetch token: status {}{}", response->status,
                             code.empty() ? "" : " " + code),
                 ErrorKind::kNone, response->status};
  }
  if (object == nullptr) return Error{"oauth2: cannot fetch token: answer is not JSON"};

  OAuth2Token token;
  auto text = [object](std::string_view key) {
    const auto* value = object->if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  token.accessToken = text("access_token");
  token.refreshToken = text("refresh_token");
  if (auto type = text("token_type"); !type.empty()) token.tokenType = type;
  if (const auto* expiresIn = object->if_contains("expires_in");
      expiresIn && expiresIn->is_number()) {
    auto seconds = expiresIn->to_number<double>();
    // A lifetime beyond a century is as good as none and is kept as no expiry: the clock
    // could not hold the time it names (about 292 years either side of 1970).
    if (seconds > 0 && seconds < kLongestLifetime) {
      token.expiry = now() + std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
  }
  if (token.accessToken.empty()) {
    return Error{"oauth2: server response missing access_token"};
  }
  return token;
}

}  // namespace

std::string authCodeUrl(const OAuthConfig& config, std::string_view state) {
  std::string scopes;
  for (const auto& scope : config.scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes += scope;
  }
  std::string url = config.authUrl;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += formEncode({{"client_id", config.clientId},
                     {"redirect_uri", config.redirectUrl},
                     {"response_type", "code"},
                     {"scope", scopes},
                     {"state", state}});
  return url;
}

Result<OAuth2Token> exchangeCode(HttpClient& http, const OAuthConfig& config, std::string_view code,
                                 const WallClock& now) {
  return requestToken(http, config,
                      formEncode({{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", config.redirectUrl}}),
                      now);
}

Result<OAuth2Token> refreshToken(HttpClient& http, const OAuthConfig& config,
                                 const OAuth2Token& current, const WallClock& now) {
  if (current.refreshToken.empty()) {
    return Error{"oauth2: token expired and refresh token is not set"};
  }
  auto token = requestToken(
      http, config,
      formEncode({{"grant_type", "refresh_token"}, {"refresh_token", current.refreshToken}}), now);
  if (token && token->refreshToken.empty()) token->refreshToken = current.refreshToken;
  return token;
}

TokenSource::TokenSource(HttpClient& http, OAuthConfig config, OAuth2Token token, WallClock now)
    : http_(http), config_(std::move(config)), token_(std::move(token)), now_(std::move(now)) {}

Result<OAuth2Token> TokenSource::token() {
  bool expired = token_.expiry != std::chrono::system_clock::time_point{} &&
                 token_.expiry - kExpiryMargin <= now_();
  if (!token_.accessToken.empty() && !expired) return token_;
  auto fresh = refreshToken(http_, config_, token_, now_);
  if (!fresh) return fresh.error();
  token_ = std::move(*fresh);
  refreshed_ = true;
  return token_;
}

}  // namespace tunelark::platform
