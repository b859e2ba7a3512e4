// The handlers of the static folders: artwork with its placeholder picture, the API
// documentation with its index page as fallback, and the single-page front-end whose index
// page answers every path it has no file for. Each handler keeps only its two folder names
// and reads the disk on every request; safe from any thread.
#pragma once

#include <string>

#include "http/message.h"

namespace tunelark::http {

// Artwork under `staticPath` (the data folder, whose "img" holds the pictures). A path that
// names no readable file is answered with "img/placeholder.jpg" under `staticPath`, and with
// 404 "404 page not found" when that is missing too.
Handler spaStaticHandler(std::string staticPath);

// The front-end under `staticPath`. A path with no file is answered with `indexPath` (under
// `staticPath`) with status 200, so the front-end's own router can take it; any other
// failure to look the path up is 500 with the error's text.
Handler spaHandler(std::string staticPath, std::string indexPath);

// The documentation under `staticPath`, for request paths under "/docs/". A missing page or
// a folder is answered with `indexPath`; any other failure to look the path up is 500 with
// the error's text.
Handler apiDocHandler(std::string staticPath, std::string indexPath);

// 301 to "/docs/" for "/docs" and every other path under that prefix but not under "/docs/".
Handler apiDocRedirectHandler();

}  // namespace tunelark::http
