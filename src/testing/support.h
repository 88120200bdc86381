// Helpers shared by the unit tests (never part of the program): the
// repository's files, polling for a condition, a temporary folder and an
// environment variable for the life of an object, and free loopback ports.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace ambrel {

// The top of the repository, from AMBREL_SOURCE_DIR (CTest and
// scripts/windows-build set it; "." when unset). Under wine it is a Windows
// path such as Z:\work\ambrel.
std::string sourceDir();
// A file or folder of the repository: sourceDir() + "/" + relative.
std::string sourcePath(std::string_view relative);
// The repository's tests/fixtures folder: the scripts that stand in for
// ffmpeg and other outside programs.
std::string fixturesDir();
// PATH with fixturesDir() first, so that "ffmpeg" is the DirectShow stand-in.
std::string fixturePath();

// Polls pred every 10 ms until it holds (true) or limit passes (false).
bool eventually(const std::function<bool()>& pred,
                Clock::duration limit = std::chrono::seconds(10));

// A fresh folder under the system's temporary folder, named prefix plus a
// unique tail, removed with everything in it when the object goes.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view prefix = "ambrel-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Leaves the folder in place at the end (to read a log after a failure).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Makes the folder path, which must not be there yet, and removes it with
// everything in it when the object goes. made() tells whether it was made:
// a folder that was there already is left alone.
class ScopedNewDir {
 public:
  explicit ScopedNewDir(std::filesystem::path path);
  ~ScopedNewDir();
  ScopedNewDir(const ScopedNewDir&) = delete;
  ScopedNewDir& operator=(const ScopedNewDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool made() const { return made_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// Makes dir the current folder for the life of the object, then goes back.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path before_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freeTcpPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool canConnect(int port);

// The threads and the open descriptors of this process, from /proc/self
// (Linux only: 0 elsewhere).
int threadCount();
int descriptorCount();

}  // namespace ambrel
