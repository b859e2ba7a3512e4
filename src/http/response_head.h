// The head of an answer written by hand, for answers whose body is in memory: one buffer
// with the status line, the fields and the body, in the very bytes Beast's serializer writes
// for the same message (field order, value trimming, the reason phrases), at a fraction of
// its cost. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::http {

struct HeadFrame {
  std::string_view date;  // the Date value
  bool keepAlive = false;
  bool http10 = false;  // the request was HTTP/1.0: keep-alive must be said
  // Replaces any Content-Length of the handler's; nothing for a status without a body.
  std::optional<std::uint64_t> contentLength;
};

// True when appendResponseHead writes these fields exactly as the serializer would. A
// Connection or Transfer-Encoding field of the handler's own is merged with the server's
// token by token; those rare answers keep going through the serializer.
bool headWritableByHand(const Headers& headers);

// Appends "HTTP/1.1 <status> <reason>", the response's fields (fields of one name together,
// where the first of them stood; values without surrounding blanks), then Date, Connection
// when needed and Content-Length, and the empty line. REQUIRES: headWritableByHand(headers)
// and unwritableHeadStatus(response) == 0.
void appendResponseHead(std::string& wire, const Response& response, const HeadFrame& frame);

}  // namespace tunelark::http
