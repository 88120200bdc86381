#include "base/task_group.h"

#include "base/task.h"

namespace ambrel {

TaskGroup::TaskGroup(const ContextPtr& parent) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_();
  wait();
}

void TaskGroup::spawn(std::string name, std::function<void(const ContextPtr&)> body) {
  spawn(std::move(name), [body = std::move(body), ctx = ctx_] { body(ctx); });
}

void TaskGroup::spawn(std::string name, std::function<void()> body) {
  reap();
  MutexLock lock(mu_);
  auto self = threads_.emplace(threads_.end());
  // The thread moves its own handle to ended_ as its last step; whoever
  // reaps next joins it. Holding mu_ here keeps it from doing so before
  // its handle is in place.
  try {
    *self = std::thread([this, self, name = std::move(name), body = std::move(body)]() mutable {
      (void)runTask(name, body);
      body = nullptr;  // what the body holds goes before the group hears it ended
      MutexLock lock(mu_);
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      changed_.notifyAll();
    });
  } catch (...) {
    // No thread: no task to wait for either.
    threads_.erase(self);
    throw;
  }
}

void TaskGroup::reap() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

bool TaskGroup::wait(Clock::duration limit) {
  const Clock::time_point until = Clock::now() + limit;
  bool all;
  {
    MutexLock lock(mu_);
    while (!threads_.empty() && changed_.waitUntil(lock, until)) {
    }
    all = threads_.empty();
  }
  reap();
  return all;
}

void TaskGroup::wait() {
  {
    MutexLock lock(mu_);
    while (!threads_.empty()) changed_.wait(lock);
  }
  reap();
}

size_t TaskGroup::running() const {
  MutexLock lock(mu_);
  return threads_.size();
}

}  // namespace ambrel
