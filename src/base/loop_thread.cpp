#include "base/loop_thread.h"

#include <future>

#include "base/task.h"

namespace ambrel {

LoopThread::LoopThread(std::string name, EventLoop& loop) : name_(std::move(name)), loop_(loop) {
  MutexLock lock(mu_);  // the thread starts once id_ is set
  thread_ = std::thread([this] {
    { MutexLock started(mu_); }
    // run() returns early only when a handler threw: the loop goes on until
    // stop() asks it to end.
    keepRunning(name_, [this] { loop_.run(); }, [this] {
      MutexLock lock(mu_);
      return quitting_;
    });
  });
  id_ = thread_.get_id();
}

LoopThread::~LoopThread() { stop(); }

void LoopThread::post(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      pending_.push_back(std::move(fn));
      loop_.post([this] { runNext(); });
      return;
    }
  }
  (void)runTask(name_, fn);
}

void LoopThread::runNext() {
  std::function<void()> fn;
  {
    MutexLock lock(mu_);
    if (pending_.empty()) return;  // stop() ran it already
    fn = std::move(pending_.front());
    pending_.pop_front();
  }
  (void)runTask(name_, fn);
}

void LoopThread::runSync(const std::function<void()>& fn) {
  if (onLoop()) {
    (void)runTask(name_, fn);
    return;
  }
  std::promise<void> done;
  post([&] {
    // Set even when fn throws, so that the caller never waits for ever.
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{done};
    fn();
  });
  done.get_future().wait();
}

void LoopThread::stop() {
  {
    MutexLock lock(mu_);
    if (quitting_) return;
    quitting_ = true;
  }
  loop_.quit();
  if (thread_.joinable()) thread_.join();
  std::deque<std::function<void()>> left;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    left.swap(pending_);
  }
  for (auto& fn : left) (void)runTask(name_, fn);
}

}  // namespace ambrel
