// Helpers shared by the capture tests (header only, never in the library).
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ambrel {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The repository's tests/fixtures folder (CTest names the repository root).
inline std::string fixturesDir() {
  const char* root = std::getenv("AMBREL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures";
}

// PATH with the fixtures first, so that "ffmpeg" is the DirectShow stand-in.
inline std::string fixturePath() {
  const char* path = std::getenv("PATH");
  return fixturesDir() + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace ambrel
