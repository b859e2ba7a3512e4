// The process's life: start-up in its fixed order, serving, and the orderly shutdown on
// SIGINT or SIGTERM. Runs on the main thread.
#pragma once

namespace tunelark::app {

// Returns the process's exit status. Start-up failures end the process directly.
int runService();

}  // namespace tunelark::app
