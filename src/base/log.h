// Process log: one line per call on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in the
// process's local time (UTC, since start-up sets TZ). Safe to call from any thread; lines
// from concurrent callers never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tunelark {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the message as a log line and ends the process with `status` at once.
[[noreturn]] void fatal(std::string_view message, int status = 1);

// Progress messages on standard output. `printLine` adds the line end; `printText` does not.
void printLine(std::string_view message);
void printText(std::string_view message);

}  // namespace tunelark
