#include "http/client_address.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/client_share.h"

namespace tunelark::http {
namespace {

// The 16-byte form of a text address, for the expectations.
std::string bytesOf(const char* text) { return parseAddressBytes(text); }

TEST(ClientAddressTest, SplitsHostFromPort) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[::1]:5000", "::1"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"192.0.2.7", ""},
      {"::1:5000", ""},
      {"[::1]", ""},
      {"", ""},
      {"host:", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(splitHost(c.address), c.host) << c.address;
}

TEST(ClientAddressTest, AddressBytes) {
  EXPECT_EQ(bytesOf("192.0.2.7"), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x07", 16));
  EXPECT_EQ(bytesOf("::1"), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16));
  EXPECT_EQ(bytesOf("::ffff:192.0.2.7"), bytesOf("192.0.2.7"));
  for (const char* bad : {"", "203.0.113.9, 10.0.0.1", "192.0.2", "example.com", "fe80::1%eth0",
                          " 192.0.2.7", "192.0.2.256"}) {
    EXPECT_EQ(bytesOf(bad), "") << bad;
  }
}

TEST(ClientAddressTest, ForwardingHeadersCountOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> proxies;
    const char* peer;
    const char* forwardedFor;  // nullptr: no header
    const char* realIp;
    const char* expected;  // text address; "" for no address (NULL)
  } cases[] = {
      {{"10.0.0.1"}, "10.0.0.1:443", "203.0.113.9", nullptr, "203.0.113.9"},
      {{"10.0.0.1"}, "10.0.0.1:443", "203.0.113.9, 10.0.0.1", nullptr, ""},
      {{"10.0.0.1"}, "10.0.0.1:443", nullptr, nullptr, "0.0.0.0"},
      {{"10.0.0.1", ""}, "10.0.0.1:443", nullptr, nullptr, "10.0.0.1"},
      {{"10.0.0.1"}, "10.0.0.1:443", "10.0.0.1", "198.51.100.4", "198.51.100.4"},
      {{"10.0.0.1"}, "10.0.0.1:443", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {{"10.0.0.1"}, "10.0.0.1:443", "10.0.0.1", nullptr, "0.0.0.0"},
      {{"10.0.0.1"}, "10.0.0.1:443", "not an address", nullptr, ""},
      {{"10.0.0.1"}, "192.0.2.7:5000", "203.0.113.9", "198.51.100.4", "192.0.2.7"},
      // Unset REVERSE_PROXIES is one empty entry, which no peer matches.
      {{""}, "192.0.2.7:5000", "203.0.113.9", nullptr, "192.0.2.7"},
      {{""}, "[2001:db8::5]:5000", "203.0.113.9", nullptr, "2001:db8::5"},
      // Compared byte for byte: another spelling of the proxy's address is not the proxy.
      {{"::1"}, "[0:0:0:0:0:0:0:1]:5000", "203.0.113.9", nullptr, "::1"},
      {{"::1"}, "[::1]:5000", "2001:db8::9", nullptr, "2001:db8::9"},
  };
  for (const auto& c : cases) {
    Request r;
    r.remoteAddress = c.peer;
    if (c.forwardedFor != nullptr) r.headers.add("X-Forwarded-For", c.forwardedFor);
    if (c.realIp != nullptr) r.headers.add("X-Real-IP", c.realIp);
    EXPECT_EQ(getUserIp(r, c.proxies), c.expected[0] ? bytesOf(c.expected) : "")
        << c.peer << " XFF=" << (c.forwardedFor ? c.forwardedFor : "(none)");
  }
}

TEST(ClientAddressTest, TheFirstHeaderValueIsTaken) {
  std::vector<std::string> proxies = {"10.0.0.1"};
  Request r;
  r.remoteAddress = "10.0.0.1:443";
  r.headers.add("X-Forwarded-For", "203.0.113.9");
  r.headers.add("x-forwarded-for", "198.51.100.4");
  EXPECT_EQ(getUserIp(r, proxies), bytesOf("203.0.113.9"));
  EXPECT_TRUE(contains(proxies, "10.0.0.1"));
  EXPECT_FALSE(contains(proxies, "10.0.0.1 "));
}

TEST(RateLimitKeyTest, TheForwardedClientBehindATrustedProxyTheConnectionOtherwise) {
  const std::vector<std::string> proxies = {"10.0.0.1", "::1"};
  auto keyOf = [&](const char* peer, const char* forwardedFor, const char* realIp = nullptr) {
    Request r;
    r.remoteAddress = peer;
    if (forwardedFor != nullptr) r.headers.add("X-Forwarded-For", forwardedFor);
    if (realIp != nullptr) r.headers.add("X-Real-IP", realIp);
    return rateLimitKey(r, proxies);
  };
  // Not from a proxy: the connection, whatever the headers say.
  EXPECT_EQ(keyOf("192.0.2.7:5000", "203.0.113.9"), "192.0.2.7:5000");
  EXPECT_EQ(keyOf("[2001:db8::5]:5000", nullptr), "[2001:db8::5]:5000");
  // From a proxy: the client, on any of the proxy's connections, and never a connection's key.
  const std::string client = keyOf("10.0.0.1:40000", "203.0.113.9");
  EXPECT_EQ(keyOf("10.0.0.1:40001", "203.0.113.9"), client);
  EXPECT_EQ(keyOf("[::1]:40002", "203.0.113.9"), client);
  EXPECT_EQ(keyOf("10.0.0.1:40000", "10.0.0.1", "203.0.113.9"), client);
  EXPECT_NE(keyOf("10.0.0.1:40000", "203.0.113.10"), client);
  // An IPv6 client is keyed by its /64, as for its share of the hasher.
  EXPECT_EQ(keyOf("10.0.0.1:40000", "2001:db8::1"), keyOf("10.0.0.1:40000", "2001:db8::2"));
  EXPECT_NE(keyOf("10.0.0.1:40000", "2001:db8::1"), keyOf("10.0.0.1:40000", "2001:db8:0:1::1"));
  // A proxy that forwards nothing usable leaves each of its connections a bucket of its own.
  for (const auto& [forwardedFor, realIp] :
       std::vector<std::pair<const char*, const char*>>{{nullptr, nullptr},
                                                        {"203.0.113.9, 10.0.0.1", nullptr},
                                                        {"not an address", nullptr},
                                                        {"10.0.0.1", "10.0.0.1"},
                                                        {"10.0.0.1", nullptr}}) {
    EXPECT_EQ(keyOf("10.0.0.1:40000", forwardedFor, realIp), "10.0.0.1:40000")
        << (forwardedFor ? forwardedFor : "(none)");
  }
}

}  // namespace
}  // namespace tunelark::http
