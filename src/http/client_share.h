// The key by which a client gets its share of a bounded resource (password hashing, waits on
// outside services): its address, as the proxy-aware client address gives it, with an IPv6
// address cut to its /64 network, since one host commonly holds a whole /64 and could
// otherwise take a new share with every address. Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::http {

// The key of a client address in its 16-byte form. An address that did not parse (empty)
// gives one key shared by all such clients, never an empty key, which would take no share.
std::string clientShareKey(std::string_view addressBytes);

// The key of the request's client, through getUserIp.
std::string clientShareKey(const Request& request, std::span<const std::string> reverseProxies);

// The key of the request's rate-limit bucket. A direct client's is the connection's remote
// address and port, so that each of its connections has a bucket of its own. A connection from
// a trusted reverse proxy carries many clients, one after the other on a kept-alive connection,
// so its requests are keyed by the forwarded client's share key instead; when the proxy
// forwarded no usable address (none, a list of hops, its own), each of its connections keeps
// its own bucket as before.
std::string rateLimitKey(const Request& request, std::span<const std::string> reverseProxies);

}  // namespace tunelark::http
