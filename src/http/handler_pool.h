// The threads that run handlers, which may block (database, cache, bcrypt, outside
// services). A task is handed straight to the worker that went idle last, woken through its
// own condition variable, so a hand-off wakes exactly one thread and the threads that stay
// busy are the ones whose caches are warm; the others sleep untouched. Tasks queue in order
// while every worker is busy.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tunelark::http {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  explicit HandlerPool(unsigned threads);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();

  // Runs the task on a worker. After stop() the task is destroyed unrun.
  void submit(Task task);

  // Workers finish the task they run and end; queued tasks are destroyed unrun. Then waits
  // for the workers. Safe to call more than once.
  void stop();

 private:
  struct Worker {
    std::condition_variable wake;
    Task task;  // guarded by mutex_: handed over by submit()
  };

  void run();

  std::mutex mutex_;
  std::deque<Task> queue_;     // guarded by mutex_
  std::vector<Worker*> idle_;  // guarded by mutex_: the last to go idle at the back
  bool stopped_ = false;       // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace tunelark::http
