// Runs the artwork import's download step for the fault suite, so that it can fill the artwork
// folder's file system while the service serves that folder. Loopback image hosts only.
//
// Usage: fault_artwork_import DATA_DIRECTORY URL_PREFIX UUID... — downloads URL_PREFIX + UUID
// to the artwork file of each UUID and prints one line per UUID: "<uuid> stored" or
// "<uuid> failed: <error>". Exit status 0 unless the arguments are wrong.
#include <fmt/format.h>

#include <string>

#include "ingest/artwork.h"
#include "platform/http_client.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: fault_artwork_import DATA_DIRECTORY URL_PREFIX UUID...\n");
    return 2;
  }
  const std::string dataDirectory = argv[1];
  const std::string prefix = argv[2];
  if (prefix.rfind("http://127.", 0) != 0) {
    fmt::print(stderr, "fault_artwork_import: the image host must be on loopback\n");
    return 2;
  }
  tunelark::platform::CurlHttpClient http;
  for (int i = 3; i < argc; ++i) {
    const std::string uuid = argv[i];
    auto imported = tunelark::ingest::importImage(http, dataDirectory, uuid, prefix + uuid);
    if (imported.ok()) {
      fmt::print("{} stored\n", uuid);
    } else {
      fmt::print("{} failed: {}\n", uuid, imported.error().message);
    }
    std::fflush(stdout);
  }
  return 0;
}
