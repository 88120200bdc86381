// Helpers shared by the capture tests (header only, never in the library).
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace ambrel {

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
