// Picks the bcrypt cost that makes one hash take about a given time on this machine. Each
// step of the cost doubles the work, so one timed hash at a known cost is enough to place
// every other cost. Used once, when a new server's settings are written.
#pragma once

#include <chrono>

namespace tunelark::accounts {

inline constexpr int kMeasuredCost = 10;
// Below this a stolen hash is cheap to attack whatever the hardware; a slow machine then
// pays more than the target per login rather than storing weak hashes.
inline constexpr int kLowestChosenCost = 10;
inline constexpr int kHighestCost = 31;

// The cost whose time, extrapolated from `measured` (one hash at kMeasuredCost), lies closest
// to `target` on a doubling scale, within [kLowestChosenCost, kHighestCost].
int chooseBcryptCost(std::chrono::duration<double> measured, std::chrono::duration<double> target);

// Times hashes at kMeasuredCost on this machine (the fastest of a few runs, so a busy moment
// does not make the choice too low) and returns chooseBcryptCost for `target`.
int measureBcryptCost(std::chrono::duration<double> target);

}  // namespace tunelark::accounts
