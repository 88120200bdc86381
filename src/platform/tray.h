// The system tray: an icon with a tooltip and a menu, driven from the main
// thread's message loop. One implementation per platform: Shell_NotifyIconW
// on Windows (tray_win.cpp), Ayatana AppIndicator over GTK 3 elsewhere
// (tray_posix.cpp; a build without GTK has no tray).
//
// Everything except run() may be called from any thread; changes made from
// other threads reach the screen through the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace ambrel {

class Tray;

// One entry of the tray menu. Items live as long as their tray.
class TrayItem {
 public:
  virtual ~TrayItem() = default;

  virtual void disable() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Sets or clears the check mark (checkbox items only). Clicking a checkbox
  // does not change its mark by itself: whoever reads the click does.
  virtual void setChecked(bool on) = 0;
  virtual bool checked() const = 0;
};

class Tray {
 public:
  // The platform's tray, or nullptr when this build or this session has none
  // (no GTK in the build, no display to connect to). Call on the main thread.
  static std::shared_ptr<Tray> NewTray();

  virtual ~Tray() = default;

  // Runs the message loop on the main thread. Calls ready once, as a task of
  // its own, when the icon's window and menu exist. Calls exit once, after
  // removing the icon: on the thread that called quit(), or on the main
  // thread when the user logs off or the system shuts down. Returns when the
  // loop has ended and ready has returned.
  virtual void run(std::function<void()> ready, std::function<void()> exit) = 0;

  // The icon, from the bytes of an ICO file (PNG-compressed images).
  virtual void setIcon(std::string_view ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;

  // Menu entries appear in the order added. tooltip "" means none.
  virtual TrayItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual TrayItem* addCheckbox(const std::string& title, const std::string& tooltip,
                                bool checked) = 0;
  virtual void addSeparator() = 0;

  // Waits until one of items is clicked and returns it, or returns nullptr
  // when until has passed or the tray is quitting. A click is handed only to
  // a reader waiting here for that item; a click nobody waits for is lost.
  TrayItem* waitClick(const std::vector<TrayItem*>& items, Clock::time_point until)
      EXCLUDES(mu_);
  // True once the tray has begun to quit (quit() or the session's end) and
  // its icon is going or gone.
  bool quitting() const EXCLUDES(mu_);

  // Removes the icon, runs the exit operation and ends the loop. Only the
  // first call does anything; later calls return at once. Any thread.
  void quit();

  // Hands a click on item to a waiting reader (platform code and tests).
  void click(TrayItem* item) EXCLUDES(mu_);
  // Test only: how many waits for a click have begun so far; waiting tells
  // whether one is under way now.
  uint64_t TEST_clickWaits(bool& waiting) EXCLUDES(mu_);

 protected:
  // The first quit, or the session's end: removes the icon and runs exit,
  // once, whichever way comes first. A second caller waits for the first.
  void finish() EXCLUDES(finishMu_, mu_);
  // Platform steps of quitting: take the icon off the screen (any thread),
  // and end the message loop (any thread, also before run() has started).
  virtual void removeIcon() = 0;
  virtual void endLoop() = 0;

  // Called by run() before its loop starts: keeps exit, and returns false
  // when quit() came first (then exit has already run and run() returns).
  bool begin(std::function<void()> exit) EXCLUDES(mu_);
  // Called by run() after begin(): starts ready as a task of start. When no
  // thread can be made the tray can't be used: logs why, runs exit and
  // returns false, and run() returns without its loop.
  bool startReady(TaskGroup& start, std::function<void()> ready) EXCLUDES(finishMu_, mu_);

 private:
  // Plain flags rather than std::call_once, which can't nest on every
  // platform's runtime (mingw's aborts).
  std::atomic<bool> quitAsked_{false};
  Mutex finishMu_;  // held while the first finish() runs; taken before mu_
  bool finished_ GUARDED_BY(finishMu_) = false;
  mutable Mutex mu_;
  std::function<void()> exit_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;  // run() has begun
  bool early_ GUARDED_BY(mu_) = false;    // quit() came before run()
  bool quitting_ GUARDED_BY(mu_) = false;  // finish() has begun
  CondVar cv_;                             // a click came, or quitting
  const std::vector<TrayItem*>* waiting_ GUARDED_BY(mu_) = nullptr;
  TrayItem* clicked_ GUARDED_BY(mu_) = nullptr;
  uint64_t waits_ GUARDED_BY(mu_) = 0;
};

// One image of an ICO file.
struct IcoImage {
  int width = 0;  // 256 for the entry's 0
  int height = 0;
  bool png = false;       // PNG-compressed (otherwise a DIB)
  std::string_view data;  // the image's bytes inside the file
};

// The images of an ICO file, in file order; empty when it isn't one.
std::vector<IcoImage> icoImages(std::string_view ico);

}  // namespace ambrel
