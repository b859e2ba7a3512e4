// The client address that handlers store with account changes and pushed listens: the TCP
// peer's address, or the address a trusted reverse proxy forwarded. Pure functions; the
// proxy list is read-only after start, so they are safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::http {

// True when some entry of `list` equals `text` byte for byte.
bool contains(std::span<const std::string> list, std::string_view text);

// The host part of an "ip:port" or "[ipv6]:port" address; empty when it does not split.
std::string splitHost(std::string_view address);

// The 16-byte form of an IPv4 (IPv4-mapped) or IPv6 address text; empty for anything else,
// such as a list of several addresses.
std::string parseAddressBytes(std::string_view text);

// The caller's address in 16-byte form, or empty when none can be parsed (stored as NULL).
// Forwarding headers count only when the peer's own address is in `reverseProxies`: then the
// first "X-Forwarded-For" value, taken whole, is the address, unless that value is itself a
// listed proxy, in which case the first "X-Real-IP" value is used when it is not listed (and
// the peer's address when it is). An empty result text before parsing means 0.0.0.0.
std::string getUserIp(const Request& r, std::span<const std::string> reverseProxies);

}  // namespace tunelark::http
