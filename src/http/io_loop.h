// The event loop of one single-threaded Asio context (one of the server's I/O threads), and a
// loop on a thread of its own for code that needs one outside the server. Descriptors are
// watched with Asio's readiness waits, so a library's socket shares the thread's epoll set.
//
// Thread-safety: an IoLoop as any EventLoop (its own thread only); LoopThread::run from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/event_loop.h"

namespace boost::asio {
class io_context;
}

namespace tunelark::http {

class IoLoop final : public EventLoop {
 public:
  // REQUIRES: `context` is run by one thread and outlives the loop.
  IoLoop(boost::asio::io_context& context, unsigned index);
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  ~IoLoop() override;

  unsigned index() const override { return index_; }
  void post(std::function<void()> task) override;
  std::unique_ptr<DescriptorWatch> watch(int descriptor, std::function<void()> onReadable,
                                         std::function<void()> onWritable) override;
  std::unique_ptr<LoopTimer> timer(std::function<void()> task) override;
  void atEnd(std::function<void()> task) override;

  // Runs the end tasks, newest first. Called by the context's thread once it has stopped;
  // safe to call again (nothing left to run).
  void end();

 private:
  boost::asio::io_context& context_;
  unsigned index_;
  std::vector<std::function<void()>> endTasks_;
};

// A loop with a thread of its own, stopped and joined (its end tasks run) by the destructor.
class LoopThread {
 public:
  LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread();

  // Runs `task` on the loop's thread and returns once it has returned.
  void run(const std::function<void(EventLoop&)>& task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunelark::http
