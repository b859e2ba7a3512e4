// Runs one task per item (one user's poll, say) on a few threads at once, each task with a
// deadline of its own, so that one slow or silent peer holds only its own task and one
// thread, never the tasks of the other items.
//
// A deadline is a stop request: a task sees it through its stop token and must end soon
// after (the HTTP client ends its exchange at once). forEachConcurrently is safe to call from
// any thread; its tasks run concurrently with each other and must be safe to do so. A leased
// job's tasks share the job's fence (store/lease_fence.h), which every thread may check at
// once: a task writes under the fence it captured, and when one finds the lease lost the
// job's stop reaches every other task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

namespace tunelark::worker {

struct FanOutLimits {
  // Tasks running at the same time; at least one.
  std::size_t concurrency = 8;
  // From a task's start to the stop request made to it. Shorter than the minute between two
  // polls, so that a poll whose tasks all run into it is over before the next one is due.
  std::chrono::milliseconds deadline{45'000};
};

// Calls task(index, stop) once for every index in [0, count), at most `limits.concurrency`
// at a time, and returns when every call has returned. A call's token is stopped when its
// deadline passes or when `stop` is; once `stop` is requested no further call starts.
void forEachConcurrently(std::size_t count, const FanOutLimits& limits, std::stop_token stop,
                         const std::function<void(std::size_t, std::stop_token)>& task);

}  // namespace tunelark::worker
