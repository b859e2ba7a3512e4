#include "imports/import_job.h"

namespace tunelark::imports {

namespace {
constexpr std::string_view kFormatNames[] = {"listenbrainz", "spotify", "lastfm-csv",
                                             "scrobbler-log", "tunelark"};
}  // namespace

std::optional<Format> formatNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (kFormatNames[i] == name) return static_cast<Format>(i);
  }
  return std::nullopt;
}

std::string_view formatName(Format format) { return kFormatNames[static_cast<size_t>(format)]; }

std::optional<Format> sniffFormat(const std::filesystem::path&) { return std::nullopt; }

boost::json::object reportJson(const ImportReport&) { return {}; }

Result<ImportReport> runImport(store::Database&, const ImportOptions&,
                               const std::vector<std::filesystem::path>&, const ProgressSink&) {
  return Error{"Imports are not built yet"};
}

}  // namespace tunelark::imports
