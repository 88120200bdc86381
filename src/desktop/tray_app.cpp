#include "desktop/tray_app.h"

#include <thread>
#include <vector>

#include "app/version.h"
#include "base/task.h"
#include "desktop/notify.h"
#include "desktop/update.h"
#include "platform/autostart.h"
#include "platform/signals.h"

namespace ambrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

// The entries of the menu that change or can be clicked.
struct Menu {
  TrayItem* status = nullptr;
  TrayItem* settings = nullptr;
  TrayItem* updates = nullptr;
  TrayItem* login = nullptr;
  TrayItem* quit = nullptr;
};

void refreshStatus(const TrayHost& host, Tray& tray, const Menu& menu) {
  std::string line = "Ambrel: " + statusLabel(host.status());
  menu.status->setTitle(line);
  tray.setTooltip(line);
}

// Serves one click or tick at a time until "Quit Ambrel" is clicked.
void trayLoop(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
              Menu menu) {
  const std::vector<TrayItem*> clickable{menu.quit, menu.login, menu.updates, menu.settings};
  Clock::time_point tick = Clock::now() + host.refreshPeriod;
  for (;;) {
    TrayItem* clicked = tray->waitClick(clickable, tick);
    if (!clicked) {
      refreshStatus(host, *tray, menu);
      // Ticks missed while busy collapse into the one served next.
      Clock::time_point now = Clock::now();
      tick += host.refreshPeriod;
      while (tick + host.refreshPeriod <= now) tick += host.refreshPeriod;
    } else if (clicked == menu.quit) {
      tray->quit();
      return;
    } else if (clicked == menu.login) {
      bool on = menu.login->checked();
      if (Error err = setAutostart(!on); !err.ok()) {
        std::thread([text = err.message()] {
          runTask("login setting notice",
                  [&] { notifyAlert("Couldn't change the setting", text); });
        }).detach();
      } else {
        menu.login->setChecked(!on);
      }
    } else if (clicked == menu.updates) {
      std::thread([site = host.updateSite] {
        runTask("update check", [&] { checkForUpdatesAt(site, kUpdateLimit); });
      }).detach();
    } else if (clicked == menu.settings) {
      notifyURL(settingsURL);
    }
  }
}

}  // namespace

std::string statusLabel(const Status& s) {
  int live = 0;
  for (const FeedStatus& f : s.Feeds) {
    if (f.Live) live++;
  }
  if (!s.Paired) return "not paired with a church yet";
  if (!s.LastError.empty()) return "can't reach Orbel";
  if (s.ServerRunning) {
    if (live == 1) return s.Church + " \u00b7 1 feed live";
    if (live == 0) return s.Church + " \u00b7 ready";
    return s.Church + " \u00b7 " + std::to_string(live) + " feeds live";
  }
  if (!s.ServerError.empty()) return "audio server stopped";
  return "starting\u2026";
}

void trayReady(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
               appSettings flags) {
  tray->setIcon(trayIcon());
  tray->setTooltip("Ambrel");

  Menu menu;
  menu.status = tray->addItem("Ambrel: starting\u2026", "");
  menu.settings =
      tray->addItem("Open Vadod Settings\u2026",
                    "Pair with your church, choose the Dante Virtual Soundcard, see what's live");
  menu.updates =
      tray->addItem("Check for Updates\u2026", "Looks for a newer Ambrel on " + host.updateSite);
  tray->addSeparator();
  menu.login = tray->addCheckbox("Open at Login", "", autostartEnabled());
  tray->addSeparator();
  TrayItem* version = tray->addItem(std::string("Version ") + kVersion, "");
  menu.quit = tray->addItem("Quit Ambrel", "");
  menu.status->disable();
  version->disable();

  setupLogin(*menu.login, host.dir, flags);
  refreshStatus(host, *tray, menu);
  welcome(settingsURL, host.dir, flags, host.status);

  std::thread([host, settingsURL, tray = std::move(tray), menu] {
    runTask("tray menu", [&] { trayLoop(host, settingsURL, tray, menu); });
  }).detach();
}

bool runTray(const TrayHost& host, const std::string& settingsURL) {
  std::shared_ptr<Tray> tray = Tray::make();
  if (!tray) return false;
  runTray(host, settingsURL, std::move(tray), true);
  return true;
}

void runTray(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
             bool watchSignals) {
  appSettings flags = loadAppSettings(host.dir);
  if (watchSignals) {
    // quitOnSignal: the first interrupt or terminate signal quits the tray.
    std::thread([tray] {
      runTask("signal watch", [&] {
        waitForStopSignal();
        tray->quit();
      });
    }).detach();
  }
  tray->run([host, settingsURL, tray, flags] { trayReady(host, settingsURL, tray, flags); },
            [stop = host.stop] { stop(kStopLimit); });
  // Whichever way the tray ended, the bridge is stopped before returning.
  host.stop(kStopLimit);
}

}  // namespace ambrel
