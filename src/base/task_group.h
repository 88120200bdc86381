// A TaskGroup starts named tasks, each on a thread of its own, and waits for
// them. Besides a LoopThread's own loop thread, it is the one way Ambrel
// starts a thread. Every body runs through runTask,
// so an exception is logged and ends only its task. A task that must outlive
// the code that starts it belongs to a group that its owner waits for.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace ambrel {

class TaskGroup {
 public:
  // The group's tasks may watch context(): a child of parent, cancelled by
  // cancel(), by the parent, or when the group is destroyed.
  explicit TaskGroup(const ContextPtr& parent = Context::background());
  // Cancels the group's context and waits for every task, however long.
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts body on a new thread as the task called name. Throws
  // std::system_error, and starts nothing, when no thread can be made.
  void spawn(std::string name, std::function<void()> body) EXCLUDES(mu_);
  // For a body that watches the group's context.
  void spawn(std::string name, std::function<void(const ContextPtr&)> body) EXCLUDES(mu_);

  const ContextPtr& context() const { return ctx_; }
  void cancel() { cancel_(); }

  // Waits until every task started so far has returned, for at most limit.
  // Returns false when some task is still running.
  bool wait(Clock::duration limit) EXCLUDES(mu_);
  void wait() EXCLUDES(mu_);

  // Tasks started and not yet returned.
  size_t running() const EXCLUDES(mu_);

 private:
  void reap() EXCLUDES(mu_);

  ContextPtr ctx_;
  CancelFn cancel_;
  mutable Mutex mu_;
  CondVar changed_;
  std::list<std::thread> threads_ GUARDED_BY(mu_);   // running tasks
  std::vector<std::thread> ended_ GUARDED_BY(mu_);   // returned, not yet joined
};

}  // namespace ambrel
