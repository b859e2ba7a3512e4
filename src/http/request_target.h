// Where a request's target points: its decoded path and raw query. Pure functions; safe from
// any thread.
#pragma once

#include "http/message.h"

namespace tunelark::http {

// Fills request.path (percent-decoded) and request.rawQuery from request.target. An
// absolute-form target ("http://host/path?q", RFC 9112 section 3.2.2) is routed by its path
// and query, and the target is rewritten to that origin form, so that every later reader
// sees one form. False for a target that is neither.
bool locateTarget(Request& request);

}  // namespace tunelark::http
