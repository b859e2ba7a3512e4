// The answers every handler builds: the plain-text error writer, the one-field JSON
// envelopes and encoded success records. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "http/message.h"

namespace tunelark::http {

// Status `status`, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", body `text` followed by a line end.
Response plainTextError(int status, std::string_view text);

// The router's and file server's "404 page not found".
Response notFound();

// 401 / 400 {"error": m} plus a line end, through the plain-text writer.
Response throwUnauthorized(std::string_view message);
Response throwBadReq(std::string_view message);
// 200 {"error": m} / {"message": m}; an empty text gives {}. No line end, no Content-Type.
Response throwOkError(std::string_view message);
Response throwOkMessage(std::string_view message);
// 503 {"error": m}, no line end, with "Retry-After: 10": a failure of ours that passes (the
// database did not answer), which a client should send again.
Response throwUnavailable(std::string_view message);
// 400 {"error":"Invalid JSON"}.
Response throwInvalidJson();
// `status` with the encoded value as body, no line end, no Content-Type of its own.
Response jsonAnswer(const boost::json::value& body, int status = 200);

}  // namespace tunelark::http
