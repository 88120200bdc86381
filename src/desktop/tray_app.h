// The tray icon and its menu: a status line refreshed every 5 seconds, the
// settings page, the update check, start at login, the version, and quit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/task_group.h"
#include "records/status.h"
#include "desktop/app_settings.h"
#include "desktop/update.h"
#include "platform/tray.h"

namespace ambrel {

// What the tray works on, from the program's running handle.
struct TrayHost {
  std::string dir;                            // the data directory
  std::function<Status()> status;             // the bridge's snapshot; any thread
  std::function<void(Clock::duration)> stop;  // the once-only stop; a second caller waits
  std::string updateSite = kUpdateSite;       // where "Check for Updates…" looks
  Clock::duration refreshPeriod = std::chrono::seconds(5);  // of the status line
  // After the stop, how long runTray gives the tasks that clicks started to
  // end with their context; a message box still open then is left to the
  // ending process.
  Clock::duration leaveLimit = std::chrono::milliseconds(200);
};

// Runs the tray on the main thread until it is quit (from its menu, or by an
// interrupt or terminate signal), then stops the bridge (5 s), ends an
// update check a click started, and returns true without waiting for a
// message box still open (the caller ends the process, and the box with
// it). Returns false at
// once, having done nothing, when this build or session has no tray.
// settingsURL is the settings page's address.
bool runTray(const TrayHost& host, const std::string& settingsURL);
// The same on a given tray (tests), with signals left alone when
// watchSignals is false.
void runTray(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
             bool watchSignals);

// The tray's ready step: icon, menu, start at login, first status, welcome,
// then the click loop as a task of tasks, which ends when the tray quits.
// What a click starts (the update check, a message box) is a task of tasks
// too.
void trayReady(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
               appSettings flags, TaskGroup& tasks);

// The status line without its "Ambrel: " prefix.
std::string statusLabel(const Status& status);

// The tray icon: an ICO file of PNG images, 16 to 64 pixels.
std::string_view trayIcon();

}  // namespace ambrel
