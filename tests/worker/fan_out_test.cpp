#include "worker/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tunelark::worker {
namespace {

using namespace std::chrono_literals;

// The first tasks wait until as many as the limit allows have started (or a generous bound
// passes), so the highest number seen running is exactly the limit when it is kept and
// reached.
TEST(FanOutTest, RunsEveryItemOnceAndNeverMoreThanTheLimitAtOnce) {
  struct Case {
    std::size_t items;
    std::size_t concurrency;
    std::size_t expectedMost;
  } cases[] = {{10, 3, 3}, {2, 8, 2}, {5, 1, 1}, {4, 0, 1}, {0, 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, " << c.concurrency << " at once");
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most = 0;
    std::size_t started = 0;
    std::vector<int> calls(c.items, 0);
    forEachConcurrently(c.items, FanOutLimits{c.concurrency, 60s}, {},
                        [&](std::size_t index, std::stop_token) {
                          std::unique_lock lock(mutex);
                          ++calls[index];
                          bool early = ++started <= c.expectedMost;
                          most = std::max(most, ++running);
                          changed.notify_all();
                          if (early) {
                            changed.wait_for(lock, 5s, [&] { return started >= c.expectedMost; });
                          }
                          --running;
                        });
    EXPECT_EQ(most, c.expectedMost);
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(calls[i], 1) << i;
  }
}

TEST(FanOutTest, ADeadlineStopsOnlyItsOwnTaskAndAStopStartsNoMore) {
  // Task 0 waits for its stop; the others end at once.
  std::atomic<bool> firstStopped{false};
  std::atomic<int> others{0};
  forEachConcurrently(4, FanOutLimits{2, 100ms}, {}, [&](std::size_t index, std::stop_token stop) {
    if (index != 0) {
      EXPECT_FALSE(stop.stop_requested());
      ++others;
      return;
    }
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    firstStopped =
        woken.wait_for(lock, stop, 30s, [] { return false; }) == false && stop.stop_requested();
  });
  EXPECT_TRUE(firstStopped.load());
  EXPECT_EQ(others.load(), 3);

  // A stop reaches the running tasks, and the items not yet started are never started.
  std::stop_source outer;
  std::atomic<int> started{0};
  std::atomic<int> sawStop{0};
  forEachConcurrently(10, FanOutLimits{2, 60s}, outer.get_token(),
                      [&](std::size_t, std::stop_token stop) {
                        if (++started == 2) outer.request_stop();
                        std::mutex mutex;
                        std::condition_variable_any woken;
                        std::unique_lock lock(mutex);
                        woken.wait_for(lock, stop, 30s, [] { return false; });
                        if (stop.stop_requested()) ++sawStop;
                      });
  EXPECT_LE(started.load(), 2);
  EXPECT_EQ(sawStop.load(), started.load());
}

}  // namespace
}  // namespace tunelark::worker
