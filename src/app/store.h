// The settings that survive a restart, kept in comms.json in the data
// directory. One Store per process, opened at start-up and shared by
// reference; every change goes through Update, which also writes the file.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace ambrel {

// The Orbel address used until the user types another.
extern const char* const kDefaultOrbel;

struct Config {
  std::string Orbel;      // scheme://host[:port], no trailing "/"
  std::string Token;      // bearer token from pairing; non-empty means paired
  std::string Church;     // church name from pairing
  std::string APIKey;     // media-server API key: "R42" + 12 characters
  std::string APISecret;  // media-server API secret: 43 characters
  std::string Device;     // chosen audio input, as the device list gives it
};

// comms.json's bytes for cfg (two-space indent, no final newline).
std::string encodeConfig(const Config& cfg);
// Reads what it can from text into cfg; members of the wrong type are skipped.
void decodeConfig(const std::string& text, Config& cfg);

// n bytes from the random source (base/random.h) in URL-safe base64
// without padding. Stops the program if the random source fails.
std::string randomString(size_t n);

class Store {
 public:
  // Creates dir (mode 0700) and reads dir/comms.json, filling in the Orbel
  // address and fresh credentials where missing (and then saving). Fails
  // when the directory can't be made or that first save fails.
  static Result<std::unique_ptr<Store>> OpenStore(const std::string& dir);

  // A copy of the settings; any thread.
  Config Get() const;
  // Applies change to the settings under the lock and saves them. The change
  // stays in memory even when the save fails; the save's error is returned.
  // change must only assign fields.
  Error Update(const std::function<void(Config&)>& change);

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Error saveLocked() REQUIRES(mu_);

  mutable Mutex mu_;  // always taken alone: no other lock is taken under it
  const std::string path_;
  Config cfg_ GUARDED_BY(mu_);
};

}  // namespace ambrel
