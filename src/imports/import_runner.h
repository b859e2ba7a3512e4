// The imports of uploaded files, run in the background: at most `running` at once, up to
// `waiting` more queued in arrival order, one queued or running per user. Each import's state
// is kept in the cache under "import:<uuid>" for a day, as the JSON the status route shows
// (with the owner's UUID beside it), so that any instance answers for it and its progress can
// be read while it runs. The uploaded file belongs to the runner from submit() on and is
// removed when the import ends.
//
// Safe for concurrent use. stop() (or the destructor) ends it: running imports are asked to
// stop, which they do within a read of their file or between batches, and those running or
// still queued are recorded as failed.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "imports/import_job.h"
#include "store/cache.h"

namespace tunelark::imports {

// The error of an import that a service stop ended.
inline constexpr std::string_view kStoppedByRestart =
    "Stopped by a restart; upload again to finish";
// The error of an import that the database failed; the database's own text is logged.
inline constexpr std::string_view kImportStoreFailed =
    "Failed to store the listens; upload again to store the rest";
inline constexpr std::string_view kImportRunningText = "An import is already running";
inline constexpr std::string_view kImportQueueFullText =
    "Too many imports are waiting; try again later";

// Runs one import of one file; the service's is runImport on its pool.
using ImportFunction = std::function<Result<ImportReport>(
    const ImportOptions& options, const std::filesystem::path& file, const ProgressSink& progress)>;

struct RunnerLimits {
  unsigned running = 2;
  unsigned waiting = 8;
};

// The cache key of an import's state.
std::string importKey(std::string_view importUuid);

class ImportRunner {
 public:
  ImportRunner(store::Cache& cache, ImportFunction import, RunnerLimits limits = {});
  ImportRunner(const ImportRunner&) = delete;
  ImportRunner& operator=(const ImportRunner&) = delete;
  ~ImportRunner();

  // Records the import as queued and queues it; the runner owns `file` and `holder` (a folder
  // that holds it, or the file itself when empty) from now on, and removes them when the
  // import ends, whatever the outcome. Returns the import's UUID; errors kImportRunning
  // (kImportRunningText) when the user has an import queued or running, kImportQueueFull
  // (kImportQueueFullText) when the queue is full, or the cache's error when the state cannot be
  // recorded; the file is removed then.
  Result<std::string> submit(ImportOptions options, std::filesystem::path file,
                             std::filesystem::path holder = {});

  // Asks the running imports to stop and returns; submit() refuses afterwards, as the queue
  // being full. A service calls it when its shutdown begins, so that imports end while its
  // requests finish.
  void requestStop();
  // requestStop(), then waits for the running imports to return and fails those still queued.
  void stop();

 private:
  struct Job {
    std::string uuid;
    ImportOptions options;
    std::filesystem::path file;
    std::filesystem::path holder;
  };

  void work(const std::stop_token& stop);
  void run(Job& job, const std::stop_token& stop);
  void record(const Job& job, std::string_view state, const Progress& progress,
              boost::json::object extra = {});

  store::Cache& cache_;
  ImportFunction import_;
  RunnerLimits limits_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;       // guarded by mutex_
  std::set<std::string> busy_;  // users with an import queued or running; guarded by mutex_
  bool stopped_ = false;        // guarded by mutex_
  std::stop_source stop_;       // the workers' one stop, asked for by requestStop()
  std::mutex joining_;          // held by stop() while it joins the threads
  std::vector<std::jthread> threads_;
};

}  // namespace tunelark::imports
