#include "worker/background_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ingest/ingest_fixture.h"
#include "ingest/navidrome.h"
#include "support/fake_http_server.h"

namespace tunelark::worker {
namespace {

using namespace std::chrono_literals;

// Waits (without a deadline of its own beyond a generous bound) until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(BackgroundWorkerTest, NothingRunsBeforeTheFirstPeriodAndStopIsQuiet) {
  std::atomic<int> runs{0};
  {
    BackgroundWorker worker({{"count", [&](std::stop_token) { ++runs; }}},
                            {{"hourly", [&](std::stop_token) { ++runs; }}},
                            WorkerOptions{std::chrono::hours(1), std::chrono::hours(2)});
    worker.StartBackgroundWorkers();
    ::testing::internal::CaptureStdout();
    worker.EndBackgroundWorkers();
    worker.EndBackgroundWorkers();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Stopping background workers\n");
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(BackgroundWorkerTest, AHangingJobNeitherStopsTheClockNorRunsTwice) {
  std::atomic<int> hangingStarts{0};
  std::atomic<int> quickRuns{0};
  std::atomic<bool> release{false};
  BackgroundWorker worker(
      {
          {"hanging",
           [&](std::stop_token stop) {
             ++hangingStarts;
             while (!release && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
           }},
          {"quick", [&](std::stop_token) { ++quickRuns; }},
      },
      {}, WorkerOptions{5ms, std::chrono::hours(1)});
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return quickRuns >= 10; }));
  EXPECT_EQ(hangingStarts.load(), 1);
  release = true;
  EXPECT_TRUE(eventually([&] { return hangingStarts >= 2; }));
  ::testing::internal::CaptureStdout();
  worker.EndBackgroundWorkers();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(worker.hourTicks(), 0);
}

// A Navidrome poll on a server that never answers holds only its own task, until the time
// limit ends it; meanwhile the clock ticks on.
class WorkerPollTest : public ingest::IngestTest {};

TEST_F(WorkerPollTest, TheLoopTicksWhileAPollHangs) {
  testing::FakeHttpServer server;
  testing::ScriptedResponse silent;
  silent.hang = true;
  server.route("GET", "/rest/getNowPlaying", silent);
  platform::CurlHttpClient http(platform::HttpClientOptions{1s, 500ms, 1 << 20});
  platform::SecretBox secrets = platform::SecretBox::derive("worker-test");
  ingest::NavidromeServices services{db(), cache(), secrets, http};
  Account account = makeAccount("hanging", "tokenhanging");
  ASSERT_TRUE(accounts::insertOauthToken(db(), secrets, account.uuid, accounts::kServiceNavidrome,
                                         "t", "s", {}, "alice", {}, server.url())
                  .ok());

  std::atomic<int> polls{0};
  std::atomic<int> finished{0};
  BackgroundWorker worker({{"navidrome",
                            [&](std::stop_token stop) {
                              ++polls;
                              ingest::updateNavidromeData(services, stop);
                              ++finished;
                            }}},
                          {}, WorkerOptions{20ms, std::chrono::hours(1)});
  ::testing::internal::CaptureStdout();
  worker.StartBackgroundWorkers();
  ASSERT_TRUE(eventually([&] { return worker.minuteTicks() >= 5 && finished >= 1; }));
  worker.EndBackgroundWorkers();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to fetch Navidrome Tokens HTTP request timed out\n"),
            std::string::npos)
      << out;
  // Every tick while the poll hung started no second one.
  EXPECT_LT(polls.load(), worker.minuteTicks());
}

}  // namespace
}  // namespace tunelark::worker
