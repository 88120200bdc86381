// The stored files: comms.json and app.json as any text.
#include <unistd.h>

#include <fstream>

#include "app/store.h"
#include "desktop/app_settings.h"
#include "fuzz.h"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Config cfg;
  decodeConfig(text, cfg);
  // The stored form of what was read reads back the same.
  Config again;
  decodeConfig(encodeConfig(cfg), again);
  fuzz::check(again.Orbel == cfg.Orbel && again.Token == cfg.Token && again.Church == cfg.Church &&
                  again.APIKey == cfg.APIKey && again.APISecret == cfg.APISecret &&
                  again.Device == cfg.Device,
              "comms.json round trip");

  static const std::string dir = [] {
    char tmpl[] = "/tmp/ambrel-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::ofstream(dir + "/app.json", std::ios::binary | std::ios::trunc) << text;
  (void)loadAppSettings(dir);
  return 0;
}
