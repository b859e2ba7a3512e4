// Outbound HTTP: the narrow HttpClient interface the pollers, the OAuth client and the Spotify
// client talk through, and CurlHttpClient, its libcurl implementation. Tests swap in their own
// implementation or point the real one at a fake server on loopback.
//
// Every request has a connect time-out and a time-out for the whole exchange, and an answer
// larger than the cap is refused, so a slow, silent or hostile server can hold a caller only
// for a bounded time and memory. Only http and https are spoken. HttpClient::send never
// follows a redirect; sendFollowingRedirects follows a few, to the same host only. Nothing here
// logs: URLs and bodies may carry secrets, and error texts name the failure, never the URL's query
// or a header value.
//
// CurlHttpClient is safe for concurrent use: each call uses its own curl handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/message.h"

namespace tunelark::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
  // A stop request ends the exchange early with an error (used at shutdown).
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Error kinds of HttpClient::send.
inline constexpr ErrorKind kHttpTimedOut = ErrorKind::kHttpTimedOut;
inline constexpr ErrorKind kHttpTooLarge = ErrorKind::kHttpTooLarge;
inline constexpr ErrorKind kHttpCancelled = ErrorKind::kHttpCancelled;
inline constexpr ErrorKind kHttpTransport = ErrorKind::kHttpTransport;
inline constexpr ErrorKind kHttpRedirectRefused = ErrorKind::kHttpRedirectRefused;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The server's answer with any status, or an error when no complete answer arrived.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  std::size_t maxResponseBytes = std::size_t{8} * 1024 * 1024;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options = {});
  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  HttpClientOptions options_;
};

struct FollowedResponse {
  HttpResponse response;
  // The address that gave the answer: the request's own when no redirect was followed.
  std::string url;
  // Whether at least one redirect was followed, and whether every one of them was permanent
  // (301 or 308), so that the final address may replace the one asked.
  bool redirected = false;
  bool permanent = false;
};

// Sends the request and follows up to `maxRedirects` redirects (301, 302, 303, 307, 308 with
// a Location). A redirect is followed only to the same host (letter case aside, any port),
// over http or https, and never from https back to http: the request may carry credentials
// in its address. 301, 302 and 303 turn a request other than GET or HEAD into a GET without
// a body; 307 and 308 repeat it as it was. Errors: the transport's, or "HTTP redirect
// refused" (kHttpRedirectRefused) for a redirect elsewhere, one too many, or a Location that
// is no address.
Result<FollowedResponse> sendFollowingRedirects(HttpClient& http, HttpRequest request,
                                                int maxRedirects);

// RFC 3986 percent-encoding of everything but the unreserved characters, for query values and
// form fields.
std::string percentEncode(std::string_view text);

// application/x-www-form-urlencoded body of the fields, in the order given.
std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace tunelark::platform
