// Feeds arbitrary peer addresses, forwarding headers and proxy lists to the client-address
// reader and the rate limiters' key. The input is split at NUL bytes into the peer's "ip:port",
// X-Forwarded-For, X-Real-IP and the REVERSE_PROXIES list (comma-separated).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "http/client_address.h"
#include "http/client_share.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark::http;
  using tunelark::fuzz::fail;
  auto fields = tunelark::fuzz::splitFields(tunelark::fuzz::asText(data, size), 4);
  Request request;
  request.remoteAddress = fields[0];
  request.headers.add("X-Forwarded-For", fields[1]);
  request.headers.add("X-Real-IP", fields[2]);
  std::vector<std::string> proxies;
  std::string_view list = fields[3];
  while (!list.empty()) {
    size_t comma = list.find(',');
    proxies.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }

  std::string host = splitHost(request.remoteAddress);
  if (host.find_first_of("[]") != std::string::npos) fail("host with a bracket", host);

  std::string address = getUserIp(request, proxies);
  if (!address.empty() && address.size() != 16) fail("address not 16 bytes", address);
  // Headers count only for a listed peer: anyone else gets exactly their own address.
  if (!contains(proxies, host)) {
    std::string own = parseAddressBytes(host.empty() ? "0.0.0.0" : host);
    if (address != own) fail("forwarding header of an unlisted peer taken", fields[0]);
  }
  // A bucket is the connection's unless a listed proxy forwarded a client.
  std::string key = rateLimitKey(request, proxies);
  if (key != request.remoteAddress &&
      (!contains(proxies, host) || !key.starts_with("forwarded "))) {
    fail("rate-limit key of neither the connection nor a forwarded client", key);
  }
  return 0;
}
