// Content-type sniffing by the WHATWG MIME Sniffing table, as browsers and common HTTP
// servers apply it to bodies that carry no type of their own. A pure function; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace tunelark::http {

// The content type that the first 512 bytes of `data` suggest. Never empty: text without
// binary bytes (the empty body included) is "text/plain; charset=utf-8", anything else
// unrecognised is "application/octet-stream".
std::string detectContentType(std::string_view data);

}  // namespace tunelark::http
