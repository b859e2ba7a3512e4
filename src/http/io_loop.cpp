#include "http/io_loop.h"

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace tunelark::http {
namespace {

namespace asio = boost::asio;

// The state the pending waits hold on to: a wait can complete after its watch is gone (the
// library closed the connection from inside a callback), and then it finds `alive` false.
struct WatchState {
  WatchState(asio::io_context& context, int descriptor, std::function<void()> readable,
             std::function<void()> writable)
      : stream(context, descriptor),
        onReadable(std::move(readable)),
        onWritable(std::move(writable)) {}
  asio::posix::stream_descriptor stream;
  std::function<void()> onReadable;
  std::function<void()> onWritable;
  bool alive = true;
  bool wantRead = false;
  bool wantWrite = false;
  bool readArmed = false;
  bool writeArmed = false;
};

void armRead(const std::shared_ptr<WatchState>& state) {
  if (state->readArmed) return;
  state->readArmed = true;
  state->stream.async_wait(asio::posix::descriptor_base::wait_read,
                           [state](const boost::system::error_code& error) {
                             state->readArmed = false;
                             if (error || !state->alive || !state->wantRead) return;
                             state->onReadable();
                             if (state->alive && state->wantRead) armRead(state);
                           });
}

void armWrite(const std::shared_ptr<WatchState>& state) {
  if (state->writeArmed) return;
  state->writeArmed = true;
  state->stream.async_wait(asio::posix::descriptor_base::wait_write,
                           [state](const boost::system::error_code& error) {
                             state->writeArmed = false;
                             if (error || !state->alive || !state->wantWrite) return;
                             state->onWritable();
                             if (state->alive && state->wantWrite) armWrite(state);
                           });
}

class AsioWatch final : public DescriptorWatch {
 public:
  AsioWatch(asio::io_context& context, int descriptor, std::function<void()> onReadable,
            std::function<void()> onWritable)
      : state_(std::make_shared<WatchState>(context, descriptor, std::move(onReadable),
                                            std::move(onWritable))) {}
  ~AsioWatch() override {
    state_->alive = false;
    // The descriptor belongs to the library that gave it: cancel the waits, never close it.
    (void)state_->stream.release();
  }
  void startReading() override {
    state_->wantRead = true;
    armRead(state_);
  }
  void stopReading() override { state_->wantRead = false; }
  void startWriting() override {
    state_->wantWrite = true;
    armWrite(state_);
  }
  void stopWriting() override { state_->wantWrite = false; }

 private:
  std::shared_ptr<WatchState> state_;
};

struct TimerState {
  TimerState(asio::io_context& context, std::function<void()> work)
      : timer(context), task(std::move(work)) {}
  asio::steady_timer timer;
  std::function<void()> task;
  bool alive = true;
  unsigned generation = 0;  // a start after an earlier one supersedes its wait
};

class AsioTimer final : public LoopTimer {
 public:
  AsioTimer(asio::io_context& context, std::function<void()> task)
      : state_(std::make_shared<TimerState>(context, std::move(task))) {}
  ~AsioTimer() override {
    state_->alive = false;
    // Asio reports a failed cancel by throwing. With `alive` false the task can no longer
    // run, so a wait left uncancelled only ends at its time, and finds nothing to do.
    try {
      state_->timer.cancel();
    } catch (const boost::system::system_error& failure) {
      logf("I/O loop: a timer was not cancelled: {}", failure.what());
    }
  }
  void start(std::chrono::steady_clock::duration delay) override {
    unsigned generation = ++state_->generation;
    state_->timer.expires_after(delay);
    state_->timer.async_wait([state = state_, generation](const boost::system::error_code&) {
      if (!state->alive || state->generation != generation) return;
      state->task();
    });
  }
  void cancel() override {
    ++state_->generation;
    state_->timer.cancel();
  }

 private:
  std::shared_ptr<TimerState> state_;
};

}  // namespace

IoLoop::IoLoop(asio::io_context& context, unsigned index) : context_(context), index_(index) {}

IoLoop::~IoLoop() = default;

void IoLoop::post(std::function<void()> task) { asio::post(context_, std::move(task)); }

std::unique_ptr<DescriptorWatch> IoLoop::watch(int descriptor, std::function<void()> onReadable,
                                               std::function<void()> onWritable) {
  return std::make_unique<AsioWatch>(context_, descriptor, std::move(onReadable),
                                     std::move(onWritable));
}

std::unique_ptr<LoopTimer> IoLoop::timer(std::function<void()> task) {
  return std::make_unique<AsioTimer>(context_, std::move(task));
}

void IoLoop::atEnd(std::function<void()> task) { endTasks_.push_back(std::move(task)); }

void IoLoop::end() {
  while (!endTasks_.empty()) {
    auto task = std::move(endTasks_.back());
    endTasks_.pop_back();
    task();
  }
}

struct LoopThread::Impl {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  IoLoop loop{context, 0};
  std::thread thread;
};

LoopThread::LoopThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->context.run();
    impl->loop.end();
  });
}

LoopThread::~LoopThread() {
  impl_->work.reset();
  impl_->context.stop();
  impl_->thread.join();
}

void LoopThread::run(const std::function<void(EventLoop&)>& task) {
  std::promise<void> done;
  asio::post(impl_->context, [&] {
    task(impl_->loop);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tunelark::http
