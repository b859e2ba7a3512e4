#include "http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tunelark::http {
namespace {

// Every task submitted runs once, also those queued while all workers are busy; after stop
// a task is destroyed without running (what it holds is released).
TEST(HandlerPoolTest, RunsEveryTaskOnceAndDropsTasksAfterStop) {
  HandlerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    pool.submit([released, &ran] {
      released.wait();
      ++ran;
    });
  }
  for (int i = 0; i < 100; ++i) pool.submit([&ran] { ++ran; });
  release.set_value();
  std::promise<void> last;
  pool.submit([&last] { last.set_value(); });
  last.get_future().wait();
  pool.stop();
  EXPECT_EQ(ran, 102);

  auto held = std::make_shared<int>(0);
  pool.submit([held, &ran] { ++ran; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ran, 102);
}

}  // namespace
}  // namespace tunelark::http
