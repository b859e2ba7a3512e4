#include "http/handler_pool.h"

#include <algorithm>

namespace tunelark::http {

HandlerPool::HandlerPool(unsigned threads) {
  threads_.reserve(std::max(1u, threads));
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return;  // the task is destroyed here, outside the lock
  }
  if (idle_.empty()) {
    queue_.push_back(std::move(task));
    return;
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->task = std::move(task);
  lock.unlock();
  worker->wake.notify_one();
}

void HandlerPool::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    for (Worker* worker : idle_) worker->wake.notify_one();
  }
  dropped.clear();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void HandlerPool::run() {
  Worker self;
  std::unique_lock lock(mutex_);
  for (;;) {
    Task task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (!stopped_) {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.task != nullptr || stopped_; });
      if (self.task) {
        task = std::move(self.task);
        self.task = nullptr;
      } else {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      }
    }
    if (!task) return;  // stopped with nothing handed over
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace tunelark::http
