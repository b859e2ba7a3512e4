#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tunelark {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string timestampPrefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(systemWallTime());
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = timestampPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message, int status) {
  logLine(message);
  std::fflush(stdout);
  std::_Exit(status);
}

void printText(std::string_view message) {
  std::lock_guard lock(outputMutex());
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
}

void printLine(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  printText(line);
}

}  // namespace tunelark
