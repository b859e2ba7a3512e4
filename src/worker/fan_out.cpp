#include "worker/fan_out.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tunelark::worker {
namespace {

struct Lane {
  bool busy = false;
  bool stopped = false;
  std::stop_source source;
  MonotonicTime deadline;
};

}  // namespace

void forEachConcurrently(std::size_t count, const FanOutLimits& limits, std::stop_token stop,
                         const std::function<void(std::size_t, std::stop_token)>& task) {
  if (count == 0) return;
  const std::size_t threads = std::clamp<std::size_t>(limits.concurrency, 1, count);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;              // guarded by mutex
  std::size_t exited = 0;            // guarded by mutex
  std::vector<Lane> lanes(threads);  // guarded by mutex

  // The caller's stop reaches every running task at once; a task that starts afterwards
  // never starts, since the worker threads look at `stop` under the same mutex.
  std::optional<std::stop_callback<std::function<void()>>> forward;
  forward.emplace(stop, std::function<void()>([&] {
                    std::lock_guard lock(mutex);
                    for (auto& lane : lanes) {
                      if (lane.busy) lane.source.request_stop();
                    }
                    changed.notify_all();
                  }));

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t id = 0; id < threads; ++id) {
    workers.emplace_back([&, id] {
      while (true) {
        std::size_t index = 0;
        std::stop_token token;
        {
          std::lock_guard lock(mutex);
          if (next >= count || stop.stop_requested()) break;
          index = next++;
          Lane& lane = lanes[id];
          lane = Lane{true, false, std::stop_source(), systemMonotonicTime() + limits.deadline};
          token = lane.source.get_token();
        }
        changed.notify_all();
        task(index, token);
        {
          std::lock_guard lock(mutex);
          lanes[id].busy = false;
        }
      }
      std::lock_guard lock(mutex);
      ++exited;
      changed.notify_all();
    });
  }

  // This thread only keeps the deadlines: it wakes at the earliest one and stops that task.
  {
    std::unique_lock lock(mutex);
    while (exited < threads) {
      auto now = systemMonotonicTime();
      std::optional<MonotonicTime> earliest;
      for (auto& lane : lanes) {
        if (!lane.busy || lane.stopped) continue;
        if (lane.deadline <= now) {
          lane.stopped = true;
          lane.source.request_stop();
        } else if (!earliest || lane.deadline < *earliest) {
          earliest = lane.deadline;
        }
      }
      if (earliest) {
        changed.wait_until(lock, *earliest);
      } else {
        changed.wait(lock);
      }
    }
  }
  for (auto& worker : workers) worker.join();
  // The callback refers to this frame's locals: unregistered before they go.
  forward.reset();
}

}  // namespace tunelark::worker
