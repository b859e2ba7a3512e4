#include "imports/import_runner.h"

#include <chrono>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "http/json.h"
#include "platform/crypto.h"
#include "store/database.h"

namespace tunelark::imports {
namespace {

constexpr std::chrono::seconds kStateLifetime{86400};
// Progress is written to the cache at most this often; the last count is always written.
constexpr std::chrono::milliseconds kProgressInterval{250};

void removeFile(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove_all(file, ignored);
}

}  // namespace

std::string importKey(std::string_view importUuid) { return "import:" + std::string(importUuid); }

ImportRunner::ImportRunner(store::Cache& cache, ImportFunction import, RunnerLimits limits)
    : cache_(cache), import_(std::move(import)), limits_(limits) {
  for (unsigned i = 0; i < std::max(1u, limits_.running); ++i) {
    threads_.emplace_back([this] { work(stop_.get_token()); });
  }
}

ImportRunner::~ImportRunner() { stop(); }

Result<std::string> ImportRunner::submit(ImportOptions options, std::filesystem::path file,
                                         std::filesystem::path holder) {
  if (holder.empty()) holder = file;
  Job job{platform::newUUID(), std::move(options), std::move(file), std::move(holder)};
  {
    std::lock_guard lock(mutex_);
    Error refusal;
    if (busy_.contains(job.options.userUuid)) {
      refusal = Error{std::string(kImportRunningText), ErrorKind::kImportRunning};
    } else if (stopped_ || queue_.size() >= limits_.waiting) {
      refusal = Error{std::string(kImportQueueFullText), ErrorKind::kImportQueueFull};
    }
    if (refusal.kind != ErrorKind::kNone) {
      removeFile(job.holder);
      return refusal;
    }
    busy_.insert(job.options.userUuid);
  }
  boost::json::object state{
      {"import", job.uuid}, {"state", "queued"}, {"dry_run", job.options.dryRun},
      {"done", 0},          {"total", 0},        {"user", job.options.userUuid}};
  // The first record must be there before the caller is given the UUID to ask with.
  if (auto stored = cache_.setRedisVal(importKey(job.uuid), http::encodeJson(state)); !stored) {
    std::lock_guard lock(mutex_);
    busy_.erase(job.options.userUuid);
    removeFile(job.holder);
    return stored.error();
  }
  std::string uuid = job.uuid;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return uuid;
}

void ImportRunner::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stop_.request_stop();
  wake_.notify_all();
}

void ImportRunner::stop() {
  requestStop();
  std::lock_guard joining(joining_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
    busy_.clear();
  }
  for (Job& job : left) {
    record(job, "failed", {}, {{"error", kStoppedByRestart}});
    removeFile(job.holder);
  }
}

void ImportRunner::work(const std::stop_token& stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // A wait that a stop ends still answers true when work is queued; that work is left to
      // stop(), which fails it.
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job.options.stopRequested = [stop] { return stop.stop_requested(); };
    run(job, stop);
  }
}

void ImportRunner::run(Job& job, const std::stop_token& stop) {
  record(job, "running", {});
  Progress last;
  auto lastWritten = systemMonotonicTime() - kProgressInterval;
  auto progress = [&](const Progress& now) {
    last = now;
    if (systemMonotonicTime() - lastWritten < kProgressInterval) return;
    lastWritten = systemMonotonicTime();
    record(job, "running", now);
  };
  auto report = import_(job.options, job.file, progress);
  // Whoever reads the final state may upload again at once: the file is gone and the user
  // free before it is written.
  removeFile(job.holder);
  {
    std::lock_guard lock(mutex_);
    busy_.erase(job.options.userUuid);
  }
  if (stop.stop_requested()) {
    // What it stored stays; the same upload stores the rest, and nothing twice.
    record(job, "failed", last, {{"error", kStoppedByRestart}});
  } else if (!report) {
    logf("Import {} failed: {}", job.uuid, report.error().message);
    const bool database = store::isDatabaseError(report.error());
    record(job, "failed", last,
           {{"error", database ? kImportStoreFailed : std::string_view(report.error().message)}});
  } else {
    if (last.total == 0) last.total = last.done;
    record(job, "done", last, {{"report", reportJson(*report)}});
  }
}

void ImportRunner::record(const Job& job, std::string_view state, const Progress& progress,
                          boost::json::object extra) {
  boost::json::object value{
      {"import", job.uuid},    {"state", state},          {"dry_run", job.options.dryRun},
      {"done", progress.done}, {"total", progress.total}, {"user", job.options.userUuid}};
  for (auto& field : extra) value[field.key()] = std::move(field.value());
  cache_.setRedisValTtl(importKey(job.uuid), http::encodeJson(value), kStateLifetime);
}

}  // namespace tunelark::imports
