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

}  // namespace tunelark::http
