// A LoopThread is one thread that runs one event loop (Asio's, GLib's or any
// other EventLoop) until it is stopped, and the way other threads hand work
// to that loop.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace ambrel {

// What a LoopThread drives. run() runs the loop on the calling thread until
// quit(); a quit() that comes before run() makes run() return at once.
// quit() and post() may be called from any thread.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void run() = 0;
  virtual void quit() = 0;
  // Queues fn to run on the loop's thread, in the order posted.
  virtual void post(std::function<void()> fn) = 0;
};

class LoopThread {
 public:
  // Starts a thread that runs loop.run() as the task called name. A handler
  // that throws is logged (runTask) and the loop runs on.
  LoopThread(std::string name, EventLoop& loop);
  // stop()
  ~LoopThread();

  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs fn on the loop thread; once the loop has stopped, on this thread
  // at once. What fn throws is logged under the loop's name.
  void post(std::function<void()> fn) EXCLUDES(mu_);
  // Runs fn on the loop thread and waits for it to return (at once when
  // called on the loop thread, or after stop()).
  void runSync(const std::function<void()>& fn);
  // True on the loop's own thread.
  bool onLoop() const { return std::this_thread::get_id() == id_; }

  // Ends the loop and joins its thread, then runs what was posted and has
  // not run, so that no runSync waits for ever. Idempotent; not from the loop
  // thread itself.
  void stop() EXCLUDES(mu_);

 private:
  void runNext() EXCLUDES(mu_);

  const std::string name_;
  EventLoop& loop_;
  Mutex mu_;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mu_);  // posted, not yet run
  bool quitting_ GUARDED_BY(mu_) = false;                      // stop() has begun
  bool stopped_ GUARDED_BY(mu_) = false;                       // the thread has ended
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace ambrel
