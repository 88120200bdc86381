// Shared by the desktop tests: a private configuration home and data
// directory per test, and message boxes and browser openings captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "desktop/notify.h"
#include "testing/support.h"

namespace ambrel {

// What the user would have seen.
class CapturedNotices {
 public:
  CapturedNotices() {
    TEST_setNotices({[this](const std::string& title, const std::string& text) {
                       MutexLock lock(mu_);
                       seen_.push_back("alert: " + title + " | " + text);
                       cv_.notifyAll();
                     },
                     [this](const std::string& url) {
                       MutexLock lock(mu_);
                       seen_.push_back("open: " + url);
                       cv_.notifyAll();
                     }});
  }
  ~CapturedNotices() { TEST_setNotices({}); }

  // Waits until n notices have been seen (at most 20 s), and returns them.
  std::vector<std::string> waitFor(size_t n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.size() < n) {
      if (!cv_.waitUntil(lock, end)) break;
    }
    return seen_;
  }
  std::vector<std::string> seen() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// A fresh $XDG_CONFIG_HOME (where the autostart entry goes) and data
// directory, both removed afterwards.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "config"); }
  std::filesystem::path autostartEntry() const {
    return root_ / "config" / "autostart" / "Ambrel.desktop";
  }

  ScopedTempDir tmp_{"ambrel-desktop"};
  const std::filesystem::path root_ = tmp_.path();
  const std::string dir_ = (root_ / "data").string();
  CapturedNotices notices_;

 private:
  ScopedEnv configHome_{"XDG_CONFIG_HOME", (root_ / "config").string()};
};

}  // namespace ambrel
