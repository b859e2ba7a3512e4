#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tunelark::http {

bool contains(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string splitHost(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return "";
    }
    std::string_view host = address.substr(1, close - 1);
    return host.find_first_of("[]") == std::string_view::npos ? std::string(host) : "";
  }
  size_t colon = address.find(':');
  // Without brackets a host cannot hold a colon of its own: an unbracketed IPv6 address with a
  // port is ambiguous and does not split.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return "";
  }
  std::string_view host = address.substr(0, colon);
  return host.find_first_of("[]") == std::string_view::npos ? std::string(host) : "";
}

std::string parseAddressBytes(std::string_view text) {
  std::string host(text);
  if (host.find('\0') != std::string::npos) return "";
  unsigned char bytes[16] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string getUserIp(const Request& r, std::span<const std::string> reverseProxies) {
  std::string host = splitHost(r.remoteAddress);
  if (contains(reverseProxies, host)) {
    std::string xff(r.headers.value("X-Forwarded-For"));
    if (contains(reverseProxies, xff)) {
      std::string_view realIp = r.headers.value("X-Real-IP");
      if (!contains(reverseProxies, realIp)) host = std::string(realIp);
    } else {
      host = std::move(xff);
    }
  }
  if (host.empty()) host = "0.0.0.0";
  return parseAddressBytes(host);
}

}  // namespace tunelark::http
