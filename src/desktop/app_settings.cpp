/*
 * Keeps two once-only flags in a JSON file and runs the tray's login and welcome steps by them.
 * Each step changes its flag in the caller's struct and then writes both flags out. The steps must
 * therefore share one struct, or the later save would undo the earlier one.
 */
#include "desktop/app_settings.h"

#include "base/json.h"
#include "base/strings.h"
#include "desktop/notify.h"
#include "platform/autostart.h"
#include "platform/system.h"

namespace ambrel {

namespace {

std::string appFile(const std::string& dir) {
  return joinPath(dir, "app.json");
}

}  // namespace

appSettings loadAppSettings(const std::string& dir) {
  appSettings flags;
  auto text = readFile(appFile(dir));
  if (!text.ok()) return flags;
  // The whole file must be one JSON value; then every flag that decodes counts.
  auto doc = parseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return flags;
  JsonReader(*doc, JsonReader::Keep, "appSettings")
      .boolean("loginSetUp", flags.LoginSetUp)
      .boolean("welcomed", flags.Welcomed);
  return flags;
}

void saveAppSettings(const std::string& dir, const appSettings& flags) {
  makeDirs(dir);
  Json doc = Json::object();
  doc["loginSetUp"] = flags.LoginSetUp;
  doc["welcomed"] = flags.Welcomed;
  writeFile(appFile(dir), indentedJSON(doc), false);
}

void setupLogin(TrayItem& item, const std::string& dir, appSettings& flags) {
  if (!flags.LoginSetUp) {
    if (setAutostart(true).ok()) item.setChecked(true);
    // Set even when the switch failed, so a later start doesn't try again.
    flags.LoginSetUp = true;
    saveAppSettings(dir, flags);
    return;
  }
  // Keeps the entry pointing at this copy, wherever it now lies.
  if (autostartEnabled()) setAutostart(true);
}

void welcome(const std::string& settingsURL, const std::string& dir, appSettings& flags,
             const std::function<Status()>& status) {
  if (flags.Welcomed) return;
  // Leaves the flag unset, so a bridge found unpaired at a later start still gets the page.
  if (status().Paired) return;
  notifyURL(settingsURL);
  flags.Welcomed = true;
  saveAppSettings(dir, flags);
}

}  // namespace ambrel
