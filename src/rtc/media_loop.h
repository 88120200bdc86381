// The GLib main loop of the media path. One MediaLoop thread runs ICE and
// the DTLS handshakes of every transport.
#pragma once

#include <glib.h>

#include <functional>

#include "base/loop_thread.h"
#include "base/mutex.h"
#include "rtc/handles.h"

namespace ambrel::rtc {

// A GMainContext and its GMainLoop as an EventLoop. run() makes the context
// the thread default while it runs. A quit() before run() makes run() return
// at once (GLib itself forgets a quit that comes before its loop runs).
class GlibLoop : public EventLoop {
 public:
  GlibLoop();
  ~GlibLoop() override;

  GMainContext* context() const { return ctx_.get(); }

  void run() override EXCLUDES(mu_);
  void quit() override EXCLUDES(mu_);
  // An idle source of default priority on the context.
  void post(std::function<void()> fn) override;

  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

 private:
  GMainContextHandle ctx_;
  GMainLoopHandle loop_;
  Mutex mu_;
  bool quitting_ GUARDED_BY(mu_) = false;
};

// The one media loop thread of the process, started on first use and
// stopped at exit.
class MediaLoop {
 public:
  static MediaLoop& get();

  // Where sources of the media path attach.
  GMainContext* context() const { return glib_.context(); }
  bool onLoop() const { return thread_.onLoop(); }
  // Runs fn on the loop thread in the order posted; once the loop has
  // ended (the program is exiting), on this thread at once.
  void post(std::function<void()> fn) { thread_.post(std::move(fn)); }
  // Runs fn on the loop thread and waits for it (at once when already there).
  void runSync(const std::function<void()>& fn) { thread_.runSync(fn); }

 private:
  MediaLoop() : thread_("media loop", glib_) {}
  GlibLoop glib_;
  LoopThread thread_;  // stopped before glib_ goes
};

}  // namespace ambrel::rtc
