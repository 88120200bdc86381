/*
 * Implements the helpers that tests share. The scoped classes record the earlier state or what
 * they made in the constructor and undo it in the destructor, where file errors go into an ignored
 * error code because a destructor must not throw. The rest locate repository files, poll
 * conditions, probe loopback ports and count entries under /proc/self.
 */
#include "testing/support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ambrel {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

std::string sourceDir() {
  const char* root = std::getenv("AMBREL_SOURCE_DIR");
  return root ? root : ".";
}

std::string sourcePath(std::string_view relative) {
  return sourceDir() + "/" + std::string(relative);
}

std::string fixturesDir() {
  return sourcePath("tests/fixtures");
}

std::string fixturePath() {
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  const char* path = std::getenv("PATH");
  // Builds the value without touching the environment; a caller applies it, for example through
  // ScopedEnv.
  return fixturesDir() + kSeparator + (path ? path : "/usr/bin:/bin");
}

bool eventually(const std::function<bool()>& pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero,
  // and a success on the last round counts although the limit has passed.
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ScopedTempDir::ScopedTempDir(std::string_view prefix) {
  std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p =
        fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rng() % 100000000));
    std::error_code ec;
    // create_directory returns false without an error when the name is taken, so the loop draws
    // another and never adopts a folder it did not make.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("can't make a temporary folder in " +
                           fs::temp_directory_path().string());
}

ScopedTempDir::~ScopedTempDir() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedNewDir::ScopedNewDir(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  // Stays false when the folder exists or can't be made, as when its parent is missing; the
  // destructor then removes nothing.
  made_ = fs::create_directory(path_, ec);
}

ScopedNewDir::~ScopedNewDir() {
  std::error_code ec;
  if (made_) fs::remove_all(path_, ec);
}

// The old folder is saved before the change. If the change throws, the destructor does not run and
// the current folder is as it was.
ScopedCurrentDir::ScopedCurrentDir(const fs::path& dir) : before_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  fs::current_path(before_, ec);
}

namespace {

void setVariable(const std::string& name, const std::string* value) {
#ifdef _WIN32
  // In the Windows runtime an empty value removes the variable, so null and "" have the same
  // effect here.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // Copied at once, because the pointer from getenv may not survive the change below.
    old_ = old;
  }
  setVariable(name_, &value);
}

ScopedEnv::~ScopedEnv() {
  // had_ tells a variable that was set to "" from one that was not set, which has to be removed
  // again.
  setVariable(name_, had_ ? &old_ : nullptr);
}

int freeTcpPort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. The acceptor closes on return, which frees the port
  // for the caller to bind.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool canConnect(int port) {
  boost::asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), uint16_t(port)), ec);
  return !ec;
}

namespace {

// The entries of a folder, or 0 when it can't be read.
int entries(const char* dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

int threadCount() {
  return entries("/proc/self/task");
}

int descriptorCount() {
  // The count includes the descriptor opened to read this folder, so compare two counts with each
  // other rather than with a fixed number.
  return entries("/proc/self/fd");
}

}  // namespace ambrel
