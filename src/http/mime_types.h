// Content types of the file kinds a web front-end, its documentation and artwork use, by
// file-name extension. A fixed table, so the answer never depends on the host's
// /etc/mime.types. Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace tunelark::http {

// The content type for an extension with its dot (".css"), compared without regard to
// letter case; empty when the extension is unknown, so the caller sniffs the content.
std::string_view contentTypeByExtension(std::string_view extension);

}  // namespace tunelark::http
