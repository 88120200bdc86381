// A bounded pool of worker threads for short tasks: workers are started, up
// to a most, when every one is busy, and a few more tasks may wait for one;
// beyond that a task is refused, so that a flood of work can't make threads
// or memory grow. The workers beyond the first few end after a quiet spell.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace ambrel {

class WorkerPool {
 public:
  struct Limits {
    std::size_t most = 16;    // workers at the most (at least 1 is allowed)
    std::size_t queued = 64;  // tasks that may wait once every worker is busy
    std::size_t keep = 2;     // workers that stay when there is nothing to do
    Clock::duration quiet = std::chrono::seconds(30);  // how long the others wait
  };

  // name names the workers ("<name> worker") and their tasks ("<name> task")
  // in the log.
  WorkerPool(std::string name, Limits limits);
  // join()
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker or a new one; with the most busy, it waits
  // for one of them. False, and task dropped, when the queue is full. A task
  // that throws is logged and its worker goes on. When no thread can be made
  // the task waits for a worker that is already there (and the log says so).
  bool run(std::function<void()> task) EXCLUDES(mu_);

  // Runs the tasks still queued, then ends every worker and waits for it.
  // A worker that run() starts afterwards runs its task and ends.
  void join() EXCLUDES(mu_);

  // Workers started and not yet leaving their loop.
  std::size_t workers() const EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  const std::string name_;
  const Limits limits_;
  mutable Mutex mu_;
  CondVar queued_;  // a task was queued, or closing
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::size_t workers_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::size_t busy_ GUARDED_BY(mu_) = 0;  // running a task
  bool closing_ GUARDED_BY(mu_) = false;
  TaskGroup group_;  // last: its end waits for the workers while the rest still exists
};

}  // namespace ambrel
