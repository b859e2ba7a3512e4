#include "support/service_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tunelark::testing {
namespace {

std::thread startReader(int fd, std::mutex& mutex, std::string& sink) {
  return std::thread([fd, &mutex, &sink] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      sink.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& workingDirectory, const Environment& environment,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& launcher) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  if (!environment.contains("PATH")) entries.push_back("PATH=/usr/bin:/bin");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value && !environment.contains(name)) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = launcher;
  words.push_back(TUNELARK_BINARY);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outReader_ = startReader(outPipe[0], mutex_, out_);
  errReader_ = startReader(errPipe[0], mutex_, err_);
}

ServiceProcess::~ServiceProcess() {
  if (exitStatus_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool ServiceProcess::waitForOutput(std::string_view text, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (out_.find(text) != std::string::npos) return true;
    }
    int status;
    if (exitStatus_ >= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      if (exitStatus_ < 0)
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex_);
      return out_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::waitUntilServing(unsigned short port, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForOutput("Tunelark listening on port", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (accepted) return true;
    int status;
    if (exitStatus_ >= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServiceProcess::signal(int number) {
  if (pid_ > 0 && exitStatus_ < 0) ::kill(pid_, number);
}

int ServiceProcess::wait(std::chrono::seconds timeout) {
  if (exitStatus_ >= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitStatus_;
}

std::string ServiceProcess::standardOutput() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ServiceProcess::standardError() {
  std::lock_guard lock(mutex_);
  return err_;
}

ServiceExit runUntilExit(const std::string& workingDirectory, const Environment& environment,
                         std::chrono::seconds timeout, const std::vector<std::string>& arguments) {
  ServiceProcess process(workingDirectory, environment, arguments);
  int status = process.wait(timeout);
  return {status, process.standardOutput(), process.standardError()};
}

}  // namespace tunelark::testing
