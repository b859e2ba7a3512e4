// Outbound HTTP: the narrow HttpClient interface the pollers, the OAuth client and the Spotify
// client talk through, and CurlHttpClient, its libcurl implementation. Tests swap in their own
// implementation or point the real one at a fake server on loopback.
//
// Every request has a connect time-out and a time-out for the whole exchange, and an answer
// larger than the cap is refused, so a slow, silent or hostile server can hold a caller only
// for a bounded time and memory. Redirects are not followed and only http and https are
// spoken. Nothing here logs: URLs and bodies may carry secrets, and error texts name the
// failure, never the URL's query or a header value.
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

// Error codes of HttpClient::send beside the transport's own.
inline constexpr int kHttpTimedOut = 1;
inline constexpr int kHttpTooLarge = 2;
inline constexpr int kHttpCancelled = 3;
inline constexpr int kHttpTransport = 4;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The server's answer with any status, or an error when no complete answer arrived.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
  std::size_t maxResponseBytes = 8 * 1024 * 1024;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options = {});
  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  HttpClientOptions options_;
};

// RFC 3986 percent-encoding of everything but the unreserved characters, for query values and
// form fields.
std::string percentEncode(std::string_view text);

// application/x-www-form-urlencoded body of the fields, in the order given.
std::string formEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace tunelark::platform
