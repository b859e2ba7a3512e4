#include <boost/json/array.hpp>

#include "imports/import_job.h"

namespace tunelark::imports {
namespace {

boost::json::object tallyJson(const NameTally& tally) {
  boost::json::array examples;
  for (const auto& name : tally.examples) examples.emplace_back(name);
  return {{"count", tally.count}, {"examples", std::move(examples)}};
}

}  // namespace

boost::json::object reportJson(const ImportReport& report) {
  boost::json::object reasons;
  for (const auto& [reason, count] : report.skippedReasons) reasons[reason] = count;
  boost::json::array examples;
  for (const auto& skipped : report.skippedExamples) {
    examples.push_back(boost::json::object{
        {"file", skipped.file}, {"entry", skipped.entry}, {"reason", skipped.reason}});
  }
  boost::json::object object;
  object["format"] = formatName(report.format);
  object["dry_run"] = report.dryRun;
  object["read"] = report.read;
  object["new"] = report.fresh;
  object["present"] = report.present;
  object["deleted_before"] = report.deletedBefore;
  object["stored"] = report.stored;
  object["skipped"] = boost::json::object{{"count", report.skippedCount},
                                          {"reasons", std::move(reasons)},
                                          {"examples", std::move(examples)}};
  object["new_artists"] = tallyJson(report.newArtists);
  object["new_albums"] = tallyJson(report.newAlbums);
  object["new_tracks"] = tallyJson(report.newTracks);
  return object;
}

}  // namespace tunelark::imports
