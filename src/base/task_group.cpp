#include "base/task_group.h"

#include <exception>

#include "base/task.h"

namespace ambrel {

namespace {

// TEST_failSpawns: how many spawns are still to fail, and of which names.
Mutex testMu;
int testFailures GUARDED_BY(testMu) = 0;
std::string testPrefix GUARDED_BY(testMu);

bool failForTest(const std::string& name) {
  MutexLock lock(testMu);
  if (testFailures == 0 || name.compare(0, testPrefix.size(), testPrefix) != 0) return false;
  testFailures--;
  return true;
}

}  // namespace

void TEST_failSpawns(int n, std::string prefix) {
  MutexLock lock(testMu);
  testFailures = n;
  testPrefix = std::move(prefix);
}

TaskGroup::TaskGroup(const ContextPtr& parent) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_();
  wait();
}

Error TaskGroup::spawn(std::string name, std::function<void(const ContextPtr&)> body) {
  return spawn(std::move(name), [body = std::move(body), ctx = ctx_] { body(ctx); });
}

Error TaskGroup::spawn(std::string name, std::function<void()> body) {
  reap();
  if (failForTest(name)) return Error("couldn't start " + name + ": no thread for this test");
  MutexLock lock(mu_);
  auto self = threads_.emplace(threads_.end());
  // The thread moves its own handle to ended_ as its last step; whoever
  // reaps next joins it. Holding mu_ here keeps it from doing so before
  // its handle is in place.
  std::string why;
  try {
    *self = std::thread([this, self, name, body = std::move(body)]() mutable {
      (void)runTask(name, body);
      body = nullptr;  // what the body holds goes before the group hears it ended
      MutexLock lock(mu_);
      ended_.push_back(std::move(*self));
      threads_.erase(self);
      changed_.notifyAll();
    });
    return Error();
  } catch (const std::exception& e) {  // std::system_error, or no memory for the body
    why = e.what();
  } catch (...) {
    why = "an unknown failure";
  }
  // No thread: no task to wait for either.
  threads_.erase(self);
  return Error("couldn't start " + name + ": " + why);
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
