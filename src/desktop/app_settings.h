// The desktop flags in app.json, and the two things the first start with
// the tray does once: switch start at login on, and open the settings page
// while the bridge isn't paired.
#pragma once

#include <functional>
#include <string>

#include "records/status.h"
#include "platform/tray.h"

namespace ambrel {

struct appSettings {
  bool LoginSetUp = false;  // start at login has been set up once by the program
  bool Welcomed = false;    // the settings page has been opened once by the program
};

// The flags from app.json in dir; false for each that can't be read.
appSettings loadAppSettings(const std::string& dir);
// Writes app.json in dir (made with mode 0700 when missing) with mode 0600.
// Failures are dropped.
void saveAppSettings(const std::string& dir, const appSettings& flags);

// The login step of the tray's start: the first time, switches start at
// login on (checking item when that worked) and remembers it; later, while
// it is on, writes the running executable's path into it again.
void setupLogin(TrayItem& item, const std::string& dir, appSettings& flags);

// The welcome step: the first time the bridge is found unpaired, opens the
// settings page and remembers it.
void welcome(const std::string& settingsURL, const std::string& dir, appSettings& flags,
             const std::function<Status()>& status);

}  // namespace ambrel
