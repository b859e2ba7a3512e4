// A redis-server of one test's own on a free loopback port, so the test can stop and restart
// it without touching the shared server. One per test; not shared between threads.
#pragma once

#include <filesystem>
#include <string>

#include "store/cache.h"

namespace tunelark::testing {

class PrivateRedis {
 public:
  explicit PrivateRedis(std::string password = "");
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts the server and waits until it answers PING; false when it does not.
  bool start();
  // Shuts the server down and waits until its port refuses connections.
  void stop();

  // Cache settings for this server, with a unique prefix.
  store::CacheOptions options() const;
  int port() const { return port_; }

 private:
  bool answers() const;

  std::string password_;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace tunelark::testing
