// The wall clock as the services bundles see it: a function that returns the current time.
// Production code reads systemClock(); tests hand in one they move by hand, so that expiries,
// play times and "last updated" stamps are known exactly. A Clock must be safe to call from
// any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tunelark {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace tunelark
