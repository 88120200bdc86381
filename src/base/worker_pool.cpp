#include "base/worker_pool.h"

#include <algorithm>

#include "base/log.h"
#include "base/task.h"

namespace ambrel {

WorkerPool::WorkerPool(std::string name, Limits limits)
    : name_(std::move(name)), limits_(limits) {}

WorkerPool::~WorkerPool() { join(); }

bool WorkerPool::run(std::function<void()> task) {
  const std::size_t most = std::max<std::size_t>(limits_.most, 1);
  MutexLock lock(mu_);
  // Of the tasks not yet taken, most - busy_ find a thread at once.
  if (tasks_.size() >= most - busy_ + limits_.queued) return false;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    queued_.notifyOne();
    return true;
  }
  if (workers_ >= most) return true;
  ++workers_;
  if (Error err = group_.spawn(name_ + " worker", [this] { loop(); }); !err.ok()) {
    // The task waits in the queue for a worker that is already there.
    --workers_;
    logf("{}: no thread for a request: {}", name_, err.message());
  }
  return true;
}

void WorkerPool::join() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    queued_.notifyAll();
  }
  group_.wait();
}

std::size_t WorkerPool::workers() const {
  MutexLock lock(mu_);
  return workers_;
}

void WorkerPool::loop() {
  const std::string taskName = name_ + " task";
  MutexLock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (closing_) break;
      ++idle_;
      const auto until = Clock::now() + limits_.quiet;
      bool woken = true;
      while (tasks_.empty() && !closing_ && woken) woken = queued_.waitUntil(lock, until);
      --idle_;
      if (tasks_.empty() && !closing_ && workers_ > limits_.keep) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    (void)runTask(taskName, task);
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    --busy_;
  }
  --workers_;
}

}  // namespace ambrel
