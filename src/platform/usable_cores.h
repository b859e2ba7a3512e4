// The number of cores this process may run on: those of its CPU affinity mask (taskset, a
// container's cpuset), which std::thread::hardware_concurrency ignores.
#pragma once

namespace tunelark::platform {

// At least 1.
unsigned usableCores();

}  // namespace tunelark::platform
