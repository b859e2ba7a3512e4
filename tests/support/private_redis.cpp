#include "support/private_redis.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/service_sandbox.h"
#include "support/test_database.h"

namespace tunelark::testing {

PrivateRedis::PrivateRedis(std::string password)
    : password_(std::move(password)), port_(freePort()) {
  dir_ = std::filesystem::temp_directory_path() / uniqueName("redis");
  std::filesystem::create_directories(dir_);
}

PrivateRedis::~PrivateRedis() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PrivateRedis::answers() const {
  std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_) +
                        (password_.empty() ? "" : " --no-auth-warning -a " + password_) +
                        " ping 2>/dev/null | grep -q PONG";
  return std::system(command.c_str()) == 0;
}

bool PrivateRedis::start() {
  std::string command = "redis-server --bind 127.0.0.1 --port " + std::to_string(port_) +
                        " --save '' --appendonly no --daemonize yes --dir " + dir_.string() +
                        " --pidfile " + (dir_ / "pid").string() + " --logfile " +
                        (dir_ / "log").string() +
                        (password_.empty() ? "" : " --requirepass " + password_) + " >/dev/null";
  if (std::system(command.c_str()) != 0) return false;
  for (int i = 0; i < 200; ++i) {
    if (answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PrivateRedis::stop() {
  std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_) +
                        (password_.empty() ? "" : " --no-auth-warning -a " + password_) +
                        " shutdown nosave >/dev/null 2>&1";
  (void)std::system(command.c_str());
  std::string probe =
      "redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " ping >/dev/null 2>&1";
  for (int i = 0; i < 200 && std::system(probe.c_str()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

store::CacheOptions PrivateRedis::options() const {
  store::CacheOptions options = testCacheOptions();
  options.host = "127.0.0.1";
  options.port = std::to_string(port_);
  options.password = password_;
  return options;
}

}  // namespace tunelark::testing
