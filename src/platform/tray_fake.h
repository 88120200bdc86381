// For tests: a tray with no screen. run() starts ready on its own thread and
// blocks until quit; the icon's removal is only recorded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tray.h"

namespace ambrel {

class ScreenlessTray : public Tray {
 public:
  void run(std::function<void()> ready, std::function<void()> exit) override {
    if (!begin(std::move(exit))) {
      finish();
      return;
    }
    std::thread(std::move(ready)).detach();
    std::unique_lock lock(loopMu_);
    loopCv_.wait(lock, [&] { return ended_; });
  }

  int iconRemovals() {
    std::lock_guard lock(loopMu_);
    return removals_;
  }

 protected:
  void removeIcon() override {
    std::lock_guard lock(loopMu_);
    removals_++;
  }
  void endLoop() override {
    std::lock_guard lock(loopMu_);
    ended_ = true;
    loopCv_.notify_all();
  }

 private:
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool ended_ = false;  // guarded by loopMu_
  int removals_ = 0;    // guarded by loopMu_
};

}  // namespace ambrel
