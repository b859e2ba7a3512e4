#include "http/client_share.h"

#include <algorithm>

#include "http/client_address.h"

namespace tunelark::http {

std::string clientShareKey(std::string_view addressBytes) {
  if (addressBytes.size() != 16) return "unknown";
  std::string key(addressBytes);
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  const bool v4 = std::equal(key.begin(), key.begin() + 12, kMapped);
  if (!v4) std::fill(key.begin() + 8, key.end(), '\0');
  return key;
}

std::string clientShareKey(const Request& request, std::span<const std::string> reverseProxies) {
  return clientShareKey(getUserIp(request, reverseProxies));
}

std::string rateLimitKey(const Request& request, std::span<const std::string> reverseProxies) {
  const std::string peer = splitHost(request.remoteAddress);
  if (!contains(reverseProxies, peer)) return request.remoteAddress;
  const std::string forwarded = getUserIp(request, reverseProxies);
  if (forwarded.size() != 16 || forwarded == parseAddressBytes("0.0.0.0") ||
      forwarded == parseAddressBytes(peer)) {
    return request.remoteAddress;
  }
  // A remote address always holds a ":", which the prefix keeps from being mistaken for it.
  return "forwarded " + clientShareKey(forwarded);
}

}  // namespace tunelark::http
