#include "app/store.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/system.h"

namespace ambrel {

const char* const kDefaultOrbel = "https://orbel.app";

std::string encodeConfig(const Config& cfg) {
  Json j = Json::object();
  j["orbel"] = cfg.Orbel;
  if (!cfg.Token.empty()) j["token"] = cfg.Token;
  if (!cfg.Church.empty()) j["church"] = cfg.Church;
  j["apiKey"] = cfg.APIKey;
  j["apiSecret"] = cfg.APISecret;
  if (!cfg.Device.empty()) j["device"] = cfg.Device;
  return indentedJSON(j);
}

void decodeConfig(const std::string& text, Config& cfg) {
  auto parsed = parseFirstJSON(text);
  if (!parsed.ok() || !parsed->is_object()) return;
  JsonReader(*parsed, JsonReader::Keep, "Config")
      .text("orbel", cfg.Orbel)
      .text("token", cfg.Token)
      .text("church", cfg.Church)
      .text("apiKey", cfg.APIKey)
      .text("apiSecret", cfg.APISecret)
      .text("device", cfg.Device);
}

std::string randomString(size_t n) {
  std::string bytes(n, '\0');
  // No weak or partial credential is ever stored: without the system's
  // random source the program stops.
  if (Error err = randomBytes(bytes.data(), n); !err.ok()) {
    logf("the system's random source failed, so no credentials can be made: {}", err.message());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return base64URL(bytes, /*padded=*/false);
}

Result<std::unique_ptr<Store>> Store::OpenStore(const std::string& dir) {
  if (Error err = makeDirs(dir); !err.ok()) return err;
  std::unique_ptr<Store> s(new Store(joinPath(dir, "comms.json")));
  MutexLock lock(s->mu_);  // no other thread has it yet; taken for the analysis
  if (auto text = readFile(s->path_); text.ok()) decodeConfig(*text, s->cfg_);
  bool save = false;
  if (s->cfg_.Orbel.empty()) {
    s->cfg_.Orbel = kDefaultOrbel;
    save = true;
  }
  if (s->cfg_.APIKey.empty() || s->cfg_.APISecret.empty()) {
    s->cfg_.APIKey = "R42" + randomString(9);
    s->cfg_.APISecret = randomString(32);
    save = true;
  }
  if (save) {
    if (Error err = s->saveLocked(); !err.ok()) return err;
  }
  return s;
}

Config Store::Get() const {
  MutexLock lock(mu_);
  return cfg_;
}

Error Store::Update(const std::function<void(Config&)>& change) {
  MutexLock lock(mu_);
  change(cfg_);
  return saveLocked();
}

Error Store::saveLocked() {
  std::string tmp = path_ + ".tmp";
  // Flushed to the disk before the rename, so a power cut leaves the old or
  // the new file in place, never an empty one.
  if (Error err = writeFile(tmp, encodeConfig(cfg_), /*sync=*/true); !err.ok()) return err;
  return renameReplace(tmp, path_);
}

}  // namespace ambrel
