#include "http/request_target.h"

#include <array>
#include <string_view>

#include <boost/url/parse.hpp>

namespace tunelark::http {
namespace {

// The characters a path may hold as they are (unreserved, sub-delims, ":", "@" and "/"):
// a target of only these, and a query of these and "?", needs no decoding, and the URL
// parser, which costs several times more, would give the same path and query.
constexpr std::array<bool, 256> kPlainCharacters = [] {
  std::array<bool, 256> plain{};
  for (char c = 'a'; c <= 'z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) plain[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

bool plainTarget(std::string_view target, size_t& queryAt) {
  queryAt = std::string_view::npos;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '?' && queryAt == std::string_view::npos) {
      queryAt = i;
      continue;
    }
    if (!kPlainCharacters[static_cast<unsigned char>(c)] &&
        !(c == '?' && queryAt != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool locateTarget(Request& request) {
  if (!request.target.starts_with('/')) {
    auto absolute = boost::urls::parse_absolute_uri(request.target);
    if (!absolute || (absolute->scheme_id() != boost::urls::scheme::http &&
                      absolute->scheme_id() != boost::urls::scheme::https)) {
      return false;
    }
    std::string origin(absolute->encoded_path().empty() ? "/" : absolute->encoded_path());
    if (absolute->has_query()) {
      origin += '?';
      origin += absolute->encoded_query();
    }
    request.target = std::move(origin);
  }
  if (size_t queryAt; request.target.starts_with('/') && plainTarget(request.target, queryAt)) {
    std::string_view target = request.target;
    request.path = std::string(target.substr(0, queryAt));
    request.rawQuery =
        queryAt == std::string_view::npos ? std::string() : std::string(target.substr(queryAt + 1));
    return true;
  }
  auto parsed = boost::urls::parse_origin_form(request.target);
  if (!parsed) return false;
  request.path = parsed->path();
  request.rawQuery = std::string(parsed->encoded_query());
  return true;
}

}  // namespace tunelark::http
