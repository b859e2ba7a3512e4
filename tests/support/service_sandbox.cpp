#include "support/service_sandbox.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tunelark::testing {

namespace fs = std::filesystem;

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

ServiceSandbox::ServiceSandbox(bool migrate)
    : port_(freePort()),
      cachePrefix_(uniqueName("p") + ":"),
      database_(std::make_unique<TestDatabase>(migrate)) {
  directory_ = (fs::temp_directory_path() / uniqueName("service")).string();
  fs::create_directories(directory_);
  const fs::path source = TUNELARK_SOURCE_DIR;
  fs::create_directory_symlink(source / "migrations", fs::path(directory_) / "migrations");
  fs::create_directory_symlink(source / "frontend", fs::path(directory_) / "frontend");
  fs::create_directory_symlink(source / "docs", fs::path(directory_) / "docs");
  fs::create_directories(fs::path(directory_) / "data" / "img");
  fs::copy_file(source / "data" / "img" / "placeholder.jpg",
                fs::path(directory_) / "data" / "img" / "placeholder.jpg");
}

ServiceSandbox::~ServiceSandbox() {
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

Environment ServiceSandbox::settings() const {
  const auto& options = database_->options();
  const char* redisHost = std::getenv("TEST_REDIS_HOST");
  const char* redisPort = std::getenv("TEST_REDIS_PORT");
  return {
      {"JWT_SECRET", kSandboxSecret},
      {"DATA_DIRECTORY", "./data"},
      {"FRONTEND_DIRECTORY", "./frontend"},
      {"API_DOCS_DIRECTORY", "./docs"},
      {"PORT", std::to_string(port_)},
      {"DEV_MODE", "true"},
      {"MYSQL_HOST", options.host + ":" + std::to_string(options.port)},
      {"MYSQL_USER", options.user},
      {"MYSQL_PASS", options.password},
      {"MYSQL_DB", options.database},
      {"REDIS_HOST", redisHost ? redisHost : "127.0.0.1"},
      {"REDIS_PORT", redisPort ? redisPort : "6379"},
      {"REDIS_PREFIX", cachePrefix_},
      {"BCRYPT_COST", "4"},
  };
}

void ServiceSandbox::writeDotenv(const std::string& text) const {
  std::ofstream(fs::path(directory_) / ".env") << text;
}

void ServiceSandbox::writeDotenv(const Environment& variables) const {
  std::string text;
  for (const auto& [name, value] : variables) text += name + "=" + value + "\n";
  writeDotenv(text);
}

}  // namespace tunelark::testing
