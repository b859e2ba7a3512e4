// The background runner of uploaded imports, with an import of its own in place of the
// readers, against the real cache: one per user, a bounded queue, progress readable while it
// runs, the report or the error kept, the file removed, and a stop that fails what it ends.
#include "imports/import_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json/parse.hpp>

#include "imports/import_routes.h"
#include "store/database.h"
#include "support/test_database.h"

namespace tunelark::imports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlice = "0b5fd3c8-6e0a-4c2f-9a51-3f0e8d2b7c41";
constexpr const char* kBob = "1c6ae4d9-7f1b-4d3a-8b62-4a1f9e3c8d52";

// An import that reports some progress, then waits until the test lets it end or a stop is
// asked, and returns what the test set.
class HeldImport {
 public:
  Result<ImportReport> operator()(const ImportOptions& options, const fs::path& file,
                                  const ProgressSink& progress) {
    {
      std::lock_guard lock(mutex_);
      ++started_;
      files_.push_back(file);
      changed_.notify_all();
    }
    progress({5, 10});
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_ || options.stopRequested(); });
    if (options.stopRequested()) return Error{"The import was stopped"};
    return outcome_;
  }

  void waitForStarts(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return started_ >= count; }));
  }
  // Lets every held import end; a stop checks again.
  void release(Result<ImportReport> outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    released_ = true;
    changed_.notify_all();
  }
  void poke() { changed_.notify_all(); }
  std::vector<fs::path> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  Result<ImportReport> outcome_ = ImportReport{};
  std::vector<fs::path> files_;
};

class ImportRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = store::Cache::connect(testing::testCacheOptions());
    ASSERT_TRUE(cache.ok()) << cache.error().message;
    cache_ = std::move(*cache);
    folder_ = fs::temp_directory_path() / testing::uniqueName("runner");
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (runner_) runner_->stop();
    fs::remove_all(folder_);
  }

  void startRunner(RunnerLimits limits) {
    runner_ = std::make_unique<ImportRunner>(
        *cache_,
        [this](const ImportOptions& options, const fs::path& file, const ProgressSink& progress) {
          return held_(options, file, progress);
        },
        limits);
  }

  fs::path upload(const std::string& name) {
    fs::path file = folder_ / name;
    std::ofstream(file) << "content";
    return file;
  }

  Result<std::string> submit(const std::string& user, const std::string& name,
                             bool dryRun = false) {
    ImportOptions options;
    options.userUuid = user;
    options.dryRun = dryRun;
    return runner_->submit(options, upload(name));
  }

  // The state as the status route shows it to `user`.
  http::Response status(const std::string& user, const std::string& import) {
    ImportServices services{database_.db(), *cache_, *runner_, folder_, exports_};
    accounts::CustomClaims claims;
    claims.sub = user;
    return getImport(services, http::Request{}, claims, import);
  }
  boost::json::object state(const std::string& user, const std::string& import) {
    auto answer = status(user, import);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object()
                                : boost::json::object{};
  }
  // Waits for the import to leave `from` (queued or running).
  boost::json::object stateAfter(const std::string& user, const std::string& import,
                                 std::string_view from) {
    for (int i = 0; i < 3000; ++i) {
      auto now = state(user, import);
      if (now["state"] != boost::json::string(from) && now["state"] != "queued") return now;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "import " << import << " stayed " << from;
    return {};
  }

  testing::TestDatabase database_;
  std::unique_ptr<store::Cache> cache_;
  AdmissionBound exports_{4, 1};
  fs::path folder_;
  HeldImport held_;
  std::unique_ptr<ImportRunner> runner_;
};

TEST_F(ImportRunnerTest, OneImportPerUserAndABoundedQueue) {
  startRunner({1, 1});
  auto first = submit(kAlice, "a1");
  ASSERT_TRUE(first.ok());
  held_.waitForStarts(1);

  struct Case {
    const char* user;
    const char* file;
    ErrorKind refusal;
  } cases[] = {
      {kAlice, "a2", ErrorKind::kImportRunning},  // hers runs
      {kBob, "b1", ErrorKind::kNone},             // waits: the one place in the queue
      {kBob, "b2", ErrorKind::kImportRunning},    // his waits
      {"2d7bf5ea-802c-4e4b-9c73-5b2a0f4d9e63", "c1", ErrorKind::kImportQueueFull},
  };
  std::string queued;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto submitted = submit(c.user, c.file);
    if (c.refusal == ErrorKind::kNone) {
      ASSERT_TRUE(submitted.ok());
      queued = *submitted;
      EXPECT_EQ(state(c.user, queued)["state"], "queued");
    } else {
      ASSERT_FALSE(submitted.ok());
      EXPECT_EQ(submitted.error().kind, c.refusal);
      EXPECT_FALSE(fs::exists(folder_ / c.file)) << "a refused upload is removed";
    }
  }
  EXPECT_EQ(submit(kAlice, "a3").error().message, "An import is already running");

  held_.release(ImportReport{});
  EXPECT_EQ(stateAfter(kAlice, *first, "running")["state"], "done");
  EXPECT_EQ(stateAfter(kBob, queued, "running")["state"], "done");
  // Once hers ended she may import again.
  EXPECT_TRUE(submit(kAlice, "a4").ok());
}

TEST_F(ImportRunnerTest, ProgressWhileRunningThenTheReportOrTheErrorAndNoFileLeft) {
  startRunner({2, 8});
  auto running = submit(kAlice, "alice.jsonl", true);
  ASSERT_TRUE(running.ok());
  held_.waitForStarts(1);
  boost::json::object now;
  for (int i = 0; i < 3000 && now["done"] != 5; ++i) {
    now = state(kAlice, *running);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(now, (boost::json::object{{"import", *running},
                                      {"state", "running"},
                                      {"dry_run", true},
                                      {"done", 5},
                                      {"total", 10}}));
  // Another user's import is not found, as none is.
  for (const std::string& asked : {*running, std::string("not-a-uuid"), std::string(kBob)}) {
    auto refused = status(kBob, asked);
    EXPECT_EQ(refused.status, 404) << asked;
    EXPECT_EQ(refused.body, "{\"error\":\"Import not found\"}\n") << asked;
  }

  ImportReport report;
  report.dryRun = true;
  report.read = 10;
  report.fresh = 9;
  report.present = 1;
  held_.release(report);
  auto done = stateAfter(kAlice, *running, "running");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["report"], reportJson(report));
  EXPECT_FALSE(fs::exists(folder_ / "alice.jsonl"));
}

TEST_F(ImportRunnerTest, FailureKeepsTheReadersMessageButNotTheDatabases) {
  startRunner({2, 8});
  struct Case {
    Error failure;
    std::string shown;
  } cases[] = {
      {Error{"bob.csv: not a Spotify streaming history"},
       "bob.csv: not a Spotify streaming history"},
      {store::databaseError("Deadlock found when trying to get lock; try restarting transaction",
                            store::kErrorDeadlock),
       std::string(kImportStoreFailed)},
      {store::databaseError("Lost connection to server during query", store::kErrorServerLost),
       std::string(kImportStoreFailed)},
  };
  for (const auto& c : cases) {
    held_.release(c.failure);
    auto failing = submit(kBob, "bob.csv");
    ASSERT_TRUE(failing.ok());
    auto failed = stateAfter(kBob, *failing, "running");
    EXPECT_EQ(failed["state"], "failed") << c.failure.message;
    EXPECT_EQ(failed["error"], c.shown.c_str()) << c.failure.message;
    EXPECT_FALSE(fs::exists(folder_ / "bob.csv"));
  }
}

// A stop ends the running imports between batches and fails them, and the queued ones with
// them, with the text that tells the user what to do.
TEST_F(ImportRunnerTest, StopFailsWhatItEndsWithTheRestartText) {
  startRunner({1, 8});
  auto running = submit(kAlice, "a");
  auto waiting = submit(kBob, "b");
  ASSERT_TRUE(running.ok() && waiting.ok());
  held_.waitForStarts(1);
  std::thread stopper([this] { runner_->stop(); });
  while (stopper.joinable()) {
    held_.poke();
    if (state(kBob, *waiting)["state"] == "failed") break;
    std::this_thread::sleep_for(5ms);
  }
  stopper.join();
  for (const auto& [user, import] : {std::pair{kAlice, *running}, std::pair{kBob, *waiting}}) {
    auto ended = state(user, import);
    EXPECT_EQ(ended["state"], "failed");
    EXPECT_EQ(ended["error"], "Stopped by a restart; upload again to finish");
  }
  EXPECT_EQ(held_.files().size(), 1u);
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_EQ(submit(kAlice, "late").error().kind, ErrorKind::kImportQueueFull);
}

}  // namespace
}  // namespace tunelark::imports
