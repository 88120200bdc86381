// Shared by the desktop tests: a private configuration home and data
// directory per test, and message boxes and browser openings captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/notify.h"

namespace ambrel {

// What the user would have seen.
class CapturedNotices {
 public:
  CapturedNotices() {
    TEST_setNotices({[this](const std::string& title, const std::string& text) {
                  std::lock_guard lock(mu_);
                  seen_.push_back("alert: " + title + " | " + text);
                  cv_.notify_all();
                },
                [this](const std::string& url) {
                  std::lock_guard lock(mu_);
                  seen_.push_back("open: " + url);
                  cv_.notify_all();
                }});
  }
  ~CapturedNotices() { TEST_setNotices({}); }

  // Waits until n notices have been seen (at most 20 s), and returns them.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A fresh $XDG_CONFIG_HOME (where the autostart entry goes) and data
// directory, both removed afterwards.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_ = old != nullptr;
    if (old) saved_ = old;
    root_ = std::filesystem::temp_directory_path() /
            ("ambrel-desktop-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "config");
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    dir_ = (root_ / "data").string();
  }
  void TearDown() override {
    if (had_) {
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path autostartEntry() const {
    return root_ / "config" / "autostart" / "Ambrel.desktop";
  }

  std::filesystem::path root_;
  std::string dir_;
  CapturedNotices notices_;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace ambrel
