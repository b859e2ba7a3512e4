#include "http/response_head.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <boost/beast/http/status.hpp>

namespace tunelark::http {
namespace {

std::string_view trimmed(std::string_view value) {
  constexpr std::string_view kBlanks = " \t";
  auto first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
}

void appendField(std::string& wire, std::string_view name, std::string_view value) {
  wire.append(name);
  wire.append(": ");
  wire.append(value);
  wire.append("\r\n");
}

}  // namespace

bool headWritableByHand(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      return false;
    }
  }
  return true;
}

void appendResponseHead(std::string& wire, const Response& response, const HeadFrame& frame) {
  const int status = response.status;
  const char code[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       '1',
                       '.',
                       '1',
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  wire.append(code, sizeof code);
  wire.append(boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status))));
  wire.append("\r\n");

  // The serializer keeps fields of one name next to each other, in the place of the first,
  // and the fields the server sets itself replace the handler's and go last.
  auto replaced = [&](std::string_view name) {
    return equalsIgnoreCase(name, "Date") ||
           (frame.contentLength && equalsIgnoreCase(name, "Content-Length"));
  };
  const auto first = response.headers.begin();
  const auto last = response.headers.end();
  for (auto field = first; field != last; ++field) {
    const auto& name = field->first;
    if (replaced(name)) continue;
    auto sameName = [&name](const Headers::Field& other) {
      return equalsIgnoreCase(other.first, name);
    };
    if (std::any_of(first, field, sameName)) continue;
    appendField(wire, name, trimmed(field->second));
    for (auto later = std::next(field); later != last; ++later) {
      if (sameName(*later)) appendField(wire, later->first, trimmed(later->second));
    }
  }
  appendField(wire, "Date", frame.date);
  if (!frame.keepAlive) {
    appendField(wire, "Connection", "close");
  } else if (frame.http10) {
    appendField(wire, "Connection", "keep-alive");
  }
  if (frame.contentLength) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *frame.contentLength).ptr;
    appendField(wire, "Content-Length", std::string_view(digits, end - digits));
  }
  wire.append("\r\n");
}

}  // namespace tunelark::http
