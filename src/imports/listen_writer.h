// Stores an import's listens, or in a dry run only finds out what storing them would do.
// A real run stores ImportOptions::listensPerTransaction listens a transaction through
// imports/batch_store.h, which gives each listen the outcome of the door (ingest/
// listen_record.h) in a fixed number of statements per batch. A dry run takes
// ingest::kListensPerTransaction at a time: each listen is held to the door's same-play rule (over
// the stored and deleted plays and the ones the run would have stored), and one that is new is
// probed for the catalogue rows it would create (catalogue/catalogue_probe.h). The counts and names
// go into the report only for the transactions that committed, so a repeated transaction counts its
// listens once.
//
// Not thread-safe: one writer belongs to one import.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalogue/catalogue_probe.h"
#include "imports/import_job.h"
#include "imports/name_keys.h"
#include "ingest/listen_record.h"
#include "store/database.h"

namespace tunelark::imports {

class ListenWriter {
 public:
  ListenWriter(store::Database& db, const ImportOptions& options, ImportReport& report);

  // Queues the record; stores the queue when it is full. A failed store returns the
  // database's error, and so does a stop that was asked for.
  Status add(ingest::ListenRecord&& record);
  // Stores what is queued.
  Status flush();

 private:
  // A play a dry run would have stored, with the key of its track's name.
  struct Imagined {
    std::chrono::system_clock::time_point at, from, to;
    std::string source;
    std::string key;
  };
  struct Chunk {
    std::uint64_t fresh = 0;
    std::uint64_t present = 0;
    std::uint64_t deleted = 0;
    std::vector<std::string> artists, albums, tracks;
    std::vector<Imagined> imagined;
  };
  Status writeChunk(size_t first, size_t last);
  Status storeChunk(size_t first, size_t last);
  size_t perTransaction() const;
  ingest::DeletedPlays deleted() const;
  Status listen(store::Transaction& tx, ingest::ListenRecord& record, Chunk& chunk);
  Result<bool> imaginedNear(const ingest::ListenRecord& record, const Chunk& chunk,
                            store::Transaction& tx);

  store::Database& db_;
  const ImportOptions& options_;
  ImportReport& report_;
  catalogue::CatalogueProbe probe_;
  NameKeys keys_;
  std::vector<ingest::ListenRecord> queue_;
  // A dry run's listens, by time, with the key of their track's name: the plays a real run
  // would have stored by now, for the same-play rule.
  std::multimap<std::chrono::system_clock::time_point, Imagined> imagined_;
};

}  // namespace tunelark::imports
