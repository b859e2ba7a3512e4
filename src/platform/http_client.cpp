/*
 * Sends HTTP requests through libcurl and, on top of that, follows redirects under its own rules.
 * CurlHttpClient::send() makes a new handle for each call and gives curl three callbacks that
 * share one Exchange on its stack: they gather headers and body, enforce the size cap and watch
 * for a stop request. Curl's result code is then turned into an error kind or a response.
 * sendFollowingRedirects() calls send() once per hop and lets redirectTarget() judge each Location
 * before the next request goes out. The encoders at the end build query and form texts.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

namespace tunelark::platform {
namespace {

void initialiseCurlOnce() {
  // curl_global_init is not thread-safe on every build of libcurl, so it runs once before
  // the first handle is made, whichever thread gets there first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share. send() must set limit and stop before the transfer
// starts, since onProgress reads through stop without a null check.
struct Exchange {
  HttpResponse response;
  std::size_t limit = 0;
  bool tooLarge = false;
  const std::stop_token* stop = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  // The check comes before the append, so the stored body never exceeds the limit: with a limit of
  // 100 and 90 bytes held, a block of 10 is taken and one of 11 ends the transfer.
  if (exchange->response.body.size() + bytes > exchange->limit) {
    exchange->tooLarge = true;
    return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
  }
  exchange->response.body.append(data, bytes);
  return bytes;
}

// Curl passes one header line per call, line ending included. Returning anything but the full byte
// count would abort the transfer, so lines that are skipped still report all their bytes.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a new set of headers.
    exchange->response.headers = http::Headers();
    return bytes;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here. Only the first colon
  // splits, so a value may contain more of them.
  if (colon == std::string_view::npos) return bytes;
  auto trim = [](std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    }
    return text;
  };
  exchange->response.headers.add(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  return bytes;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which send() reports as
// kHttpCancelled. Curl calls this at intervals even while no data moves, so a silent server does
// not block a cancellation.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->stop->stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : options_(options) {
  initialiseCurlOnce();
}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error{"HTTP client unavailable", kHttpTransport};
  CURL* curl = handle.get();

  Exchange exchange;
  exchange.limit = options_.maxResponseBytes;
  exchange.stop = &request.stop;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    // On failure curl_slist_append returns null and leaves the old list as it was, so `headers`
    // still owns it and frees it on the early return.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error{"HTTP client unavailable", kHttpTransport};
    // The new head owns the old nodes: release them from the old head without freeing.
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Signals cannot reach the other threads' handlers safely; time-outs work without them.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects stay off in curl so that a 3xx answer comes back to the caller, and
  // sendFollowingRedirects() can check the host and scheme before anything is sent there.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
  // This refuses an answer whose announced length is already over the cap, before its body is
  // read. onBody covers answers that announce no length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.maxResponseBytes));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "TuneLark");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  // Curl calls the progress function only when NOPROGRESS is 0; without this line a stop request
  // would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes just the method word; it is POSTFIELDS below that makes curl send a
    // body. POST and PUT take that path even with an empty body, so that a length of 0 is
    // announced.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      // Curl keeps this pointer and does not copy the bytes, so `request` must stay unchanged
      // until curl_easy_perform returns. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // tooLarge is tested first because a transfer stopped by onBody ends with CURLE_WRITE_ERROR,
    // which would otherwise be reported as a transport failure.
    if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      return Error{"HTTP answer too large", kHttpTooLarge};
    }
    if (code == CURLE_OPERATION_TIMEDOUT) return Error{"HTTP request timed out", kHttpTimedOut};
    if (code == CURLE_ABORTED_BY_CALLBACK) return Error{"HTTP request cancelled", kHttpCancelled};
    // curl's own texts name the failure (and at most the host), never the query.
    return Error{fmt::format("HTTP request failed: {}", curl_easy_strerror(code)), kHttpTransport};
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  return std::move(exchange.response);
}

namespace {

// Other 3xx codes, such as 304, count as ordinary answers and go back to the caller.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameHostIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from `b`
  // as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The absolute address a Location names, seen from `from`; nothing when the redirect may
// not be followed.
std::optional<std::string> redirectTarget(const std::string& from, std::string_view location) {
  auto base = boost::urls::parse_uri(from);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  // Resolving against the address just asked turns a relative Location such as "/new" into an
  // absolute one, so the checks below see the real scheme and host.
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  target.remove_fragment();
  auto scheme = target.scheme_id();
  bool fromHttps = base->scheme_id() == boost::urls::scheme::https;
  // From https only https passes; from http both http and https do.
  if (scheme != boost::urls::scheme::https && (scheme != boost::urls::scheme::http || fromHttps)) {
    return std::nullopt;
  }
  if (target.has_userinfo() || !sameHostIgnoringCase(target.encoded_host(), base->encoded_host())) {
    return std::nullopt;
  }
  return std::string(target.buffer());
}

}  // namespace

// `request` is a private copy that is rewritten for each hop. With maxRedirects 3 there are at
// most four sends, and a fourth redirect is an error. Each send has its own time-out, so the whole
// call may take several times as long as one.
Result<FollowedResponse> sendFollowingRedirects(HttpClient& http, HttpRequest request,
                                                int maxRedirects) {
  FollowedResponse followed;
  followed.url = request.url;
  followed.permanent = true;
  for (int hop = 0;; ++hop) {
    auto response = http.send(request);
    if (!response) return response.error();
    // A redirect status without a Location cannot be followed and is returned as the final answer.
    if (!isRedirect(response->status) || !response->headers.has("Location")) {
      followed.response = std::move(*response);
      // permanent starts as true so that the hops can be and-ed together; with no hop at all it
      // has to be put back to false.
      if (!followed.redirected) followed.permanent = false;
      return followed;
    }
    if (hop >= maxRedirects) return Error{"HTTP redirect refused: too many", kHttpRedirectRefused};
    auto target = redirectTarget(request.url, response->headers.value("Location"));
    if (!target) {
      return Error{"HTTP redirect refused: not to the same host over http(s)",
                   kHttpRedirectRefused};
    }
    int status = response->status;
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "GET" && request.method != "HEAD") {
        request.method = "GET";
        request.body.clear();
      }
    }
    followed.redirected = true;
    // One temporary hop settles it: 301 followed by 302 gives false, 301 followed by 308 stays
    // true.
    followed.permanent = followed.permanent && (status == 301 || status == 308);
    // The new address is also the base against which the next Location is resolved and checked.
    request.url = std::move(*target);
    followed.url = request.url;
  }
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The loop variable is unsigned so that bytes from 0x80 up are valid for isalnum and give table
  // indexes from 0 to 15. The byte 0xC3 becomes "%C3", and a space becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Fields with an empty value are kept: a = "1 2" and b = "" give "a=1%202&b=". Names are encoded
// as well, so '&' and '=' in the output are separators only.
std::string formEncode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percentEncode(name);
    out.push_back('=');
    out += percentEncode(value);
  }
  return out;
}

}  // namespace tunelark::platform
