// The process's two clocks, and the only place that reads the machine's time.
//
// WallClock says what time it is: play times, expiries, calendar periods, stamps. It may jump
// (the machine's clock is set). MonotonicClock says how much time has passed: deadlines,
// timeouts, rates and schedules; it never goes back. Code that decides anything by the time
// is handed one of them (the services bundles and the long-lived objects hold the ones that
// `Components` made), so that a test moves time by hand. The machine's own readings,
// systemWallTime() and systemMonotonicTime(), serve only what no behaviour depends on: timing
// a request for the metrics, the log's stamp, the progress shown on a terminal.
//
// Both clocks must be safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tunelark {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

using WallClock = std::function<WallTime()>;
using MonotonicClock = std::function<MonotonicTime()>;

inline WallTime systemWallTime() { return std::chrono::system_clock::now(); }
inline MonotonicTime systemMonotonicTime() { return std::chrono::steady_clock::now(); }

inline WallClock systemWallClock() { return systemWallTime; }
inline MonotonicClock systemMonotonicClock() { return systemMonotonicTime; }

}  // namespace tunelark
