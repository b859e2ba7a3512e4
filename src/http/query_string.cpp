#include "http/query_string.h"

namespace tunelark::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryString QueryString::parse(std::string_view raw) {
  QueryString query;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = unescapeQueryPart(pair.substr(0, eq));
    if (!name) continue;
    auto value = unescapeQueryPart(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) continue;
    query.firstOf_.try_emplace(*name, query.pairs_.size());
    query.pairs_.emplace_back(std::move(*name), std::move(*value));
  }
  return query;
}

std::optional<std::string> QueryString::first(std::string_view name) const {
  auto found = firstOf_.find(std::string(name));
  if (found == firstOf_.end()) return std::nullopt;
  return pairs_[found->second].second;
}

std::string QueryString::value(std::string_view name) const {
  return first(name).value_or(std::string());
}

}  // namespace tunelark::http
