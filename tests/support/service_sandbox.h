// A working folder for running the real service: .env, migrations and the shipped static
// folders, a fresh database and a private cache prefix. One per test.
#pragma once

#include <memory>
#include <string>

#include "support/service_process.h"
#include "support/test_database.h"

namespace tunelark::testing {

// The JWT_SECRET of every sandbox: long and random-looking enough for the service to take it.
inline constexpr const char* kSandboxSecret = "4f1d9b7c2e86a3051c7e9d2b48f6a0e3";

class ServiceSandbox {
 public:
  // `migrate`: whether the fresh database gets the migrations before the service sees it.
  explicit ServiceSandbox(bool migrate = false);
  ~ServiceSandbox();
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  // Every variable a normal start needs, pointing at this sandbox's database, cache prefix
  // and port. Written to .env by writeDotenv(), or passed as the process environment.
  Environment settings() const;
  void writeDotenv(const std::string& text) const;
  void writeDotenv(const Environment& variables) const;

  const std::string& directory() const { return directory_; }
  unsigned short port() const { return port_; }
  TestDatabase& database() { return *database_; }
  const std::string& cachePrefix() const { return cachePrefix_; }

 private:
  std::string directory_;
  unsigned short port_;
  std::string cachePrefix_;
  std::unique_ptr<TestDatabase> database_;
};

// A free TCP port on loopback at the moment of the call.
unsigned short freePort();

}  // namespace tunelark::testing
