// The handlers of the static folders: artwork with its placeholder picture, the API
// documentation with its index page as fallback, and the single-page front-end whose index
// page answers every path it has no file for. Each handler keeps only its two folder names
// and reads the disk on every request; safe from any thread.
//
// Every answer of the front-end and of the documentation carries the page headers: its
// Content-Security-Policy, X-Frame-Options DENY, X-Content-Type-Options nosniff and
// Referrer-Policy no-referrer. No page is meant to be framed by another site, and none needs a
// Referer: the front-end's reset links carry their token in the path, which a Referer would
// hand to the proxy's access log with every file and API call the page makes.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace tunelark::http {

// The policies of the two sites: what the <meta> tag of each index.html states, and
// frame-ancestors, which a <meta> tag cannot carry. The documentation's viewer writes its
// styles into <style> elements and runs its search in a worker made from a blob.
inline constexpr std::string_view kFrontEndPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view kApiDocsPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'; connect-src 'self'; worker-src blob:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Adds the page headers with `policy` as the Content-Security-Policy.
void addPageHeaders(Response& response, std::string_view policy);

// Artwork under `staticPath` (the data folder, whose "img" holds the pictures). A path that
// names no readable file is answered with "img/placeholder.jpg" under `staticPath`, and with
// 404 "404 page not found" when that is missing too.
Handler spaStaticHandler(std::string staticPath);

// The front-end under `staticPath`. A path with no file is answered with `indexPath` (under
// `staticPath`) with status 200, so the front-end's own router can take it; any other
// failure to look the path up is 500 with the error's text. Page headers: kFrontEndPolicy.
Handler spaHandler(std::string staticPath, std::string indexPath);

// The documentation under `staticPath`, for request paths under "/docs/". A missing page or
// a folder is answered with `indexPath`; any other failure to look the path up is 500 with
// the error's text. Page headers: kApiDocsPolicy.
Handler apiDocHandler(std::string staticPath, std::string indexPath);

// 301 to "/docs/" for "/docs" and every other path under that prefix but not under "/docs/",
// with the documentation's page headers.
Handler apiDocRedirectHandler();

}  // namespace tunelark::http
