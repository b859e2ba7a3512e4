// One I/O thread's event loop as the code that runs on it sees it: readiness of a descriptor,
// a timer, work posted for later, and clean-up when the loop ends. Lets a client library that
// brings its own non-blocking socket (the cache's asynchronous client) run on the server's
// I/O threads without knowing how they are built.
//
// Thread-safety: a loop and everything it hands out are used from the loop's own thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tunelark {

// Calls back while a descriptor is readable or writable, for as long as each is wanted.
// Destroying the watch stops every callback and leaves the descriptor open.
class DescriptorWatch {
 public:
  virtual ~DescriptorWatch() = default;
  // Starts calling `onReadable` (or `onWritable`) each time the descriptor is ready, until
  // the matching stop. Starting what already runs changes nothing.
  virtual void startReading() = 0;
  virtual void stopReading() = 0;
  virtual void startWriting() = 0;
  virtual void stopWriting() = 0;
};

// A one-shot timer. Destroying it cancels the call.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  // Calls the timer's task once after `delay`; replaces an earlier call not yet made.
  virtual void start(std::chrono::steady_clock::duration delay) = 0;
  virtual void cancel() = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // The loop's place among the server's loops: 0, 1, ... up to their count less one.
  virtual unsigned index() const = 0;

  // Runs `task` on the loop's thread after the current callback has returned.
  virtual void post(std::function<void()> task) = 0;

  // REQUIRES: `descriptor` stays open while the watch exists.
  virtual std::unique_ptr<DescriptorWatch> watch(int descriptor, std::function<void()> onReadable,
                                                 std::function<void()> onWritable) = 0;

  virtual std::unique_ptr<LoopTimer> timer(std::function<void()> task) = 0;

  // Runs `task` once when the loop has stopped for good, on its thread, while watches and
  // timers can still be destroyed; nothing else runs on the loop afterwards. Tasks run in
  // the reverse order of their registration.
  virtual void atEnd(std::function<void()> task) = 0;
};

}  // namespace tunelark
