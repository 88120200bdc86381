// For tests: a tray with no screen. run() starts ready on a task of its own
// and blocks until quit; the icon's removal is only recorded. The tray waits
// for that task when it is destroyed.
#pragma once

#include <functional>

#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/tray.h"

namespace ambrel {

class ScreenlessTray : public Tray {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    if (!begin(std::move(exit))) {
      finish();
      return;
    }
    if (!startReady(tasks_, std::move(ready))) return;
    MutexLock lock(loopMu_);
    while (!ended_) loopCv_.wait(lock);
  }

  int iconRemovals() EXCLUDES(loopMu_) {
    MutexLock lock(loopMu_);
    return removals_;
  }

 protected:
  void removeIcon() EXCLUDES(loopMu_) override {
    MutexLock lock(loopMu_);
    removals_++;
  }
  void endLoop() EXCLUDES(loopMu_) override {
    MutexLock lock(loopMu_);
    ended_ = true;
    loopCv_.notifyAll();
  }

 private:
  Mutex loopMu_;
  CondVar loopCv_;
  bool ended_ GUARDED_BY(loopMu_) = false;
  int removals_ GUARDED_BY(loopMu_) = 0;
  // Last, so that it is destroyed first: ready may still use the tray.
  TaskGroup tasks_;
};

}  // namespace ambrel
