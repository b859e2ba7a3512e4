// Runs the real service binary as a child process for black-box tests: its own working
// folder, exactly the environment given, standard output and error captured.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tunelark::testing {

using Environment = std::map<std::string, std::string>;

class ServiceProcess {
 public:
  // `arguments` follow the program name (the service ignores them; "admin ..." is a command).
  // `launcher`: a command that runs the binary, given as its first words (for example
  // {"prlimit", "--nofile=64"}); looked up in the environment's PATH.
  ServiceProcess(const std::string& workingDirectory, const Environment& environment,
                 const std::vector<std::string>& arguments = {},
                 const std::vector<std::string>& launcher = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until standard output holds `text`; false on time-out or when the process ended.
  bool waitForOutput(std::string_view text,
                     std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for the start message and then until the port accepts connections: the service
  // prints the message just before it binds. False on time-out or when the process ended.
  bool waitUntilServing(unsigned short port,
                        std::chrono::seconds timeout = std::chrono::seconds(60));
  void signal(int number);
  // The exit status (128 + signal for a killed process); kills the process after `timeout`.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(60));

  int pid() const { return pid_; }
  std::string standardOutput();
  std::string standardError();

 private:
  int pid_ = -1;
  int exitStatus_ = -1;
  std::mutex mutex_;
  std::string out_;  // guarded by mutex_
  std::string err_;  // guarded by mutex_
  std::thread outReader_;
  std::thread errReader_;
};

struct ServiceExit {
  int status;
  std::string out;
  std::string err;
};

// Starts the service and waits for it to end by itself.
ServiceExit runUntilExit(const std::string& workingDirectory, const Environment& environment,
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::vector<std::string>& arguments = {});

}  // namespace tunelark::testing
