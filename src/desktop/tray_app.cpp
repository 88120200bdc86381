#include "desktop/tray_app.h"

#include <vector>

#include "app/version.h"
#include "base/log.h"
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

// Starts body as a task of tasks; says in the log when it can't.
bool startTask(TaskGroup& tasks, std::string name, std::function<void()> body) {
  Error err = tasks.spawn(std::move(name), std::move(body));
  if (!err.ok()) logf("{}", err.message());
  return err.ok();
}

void refreshStatus(const TrayHost& host, Tray& tray, const Menu& menu) {
  std::string line = "Ambrel: " + statusLabel(host.status());
  menu.status->setTitle(line);
  tray.setTooltip(line);
}

// Serves one click or tick at a time until "Quit Ambrel" is clicked or the
// tray has quit otherwise. What a click starts runs as a task of tasks.
void trayLoop(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
              Menu menu, TaskGroup& tasks) {
  const std::vector<TrayItem*> clickable{menu.quit, menu.login, menu.updates, menu.settings};
  Clock::time_point tick = Clock::now() + host.refreshPeriod;
  for (;;) {
    TrayItem* clicked = tray->waitClick(clickable, tick);
    if (!clicked && tray->quitting()) return;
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
        startTask(tasks, "login setting notice", [text = err.message()] {
          notifyAlert("Couldn't change the setting", text);
        });
      } else {
        menu.login->setChecked(!on);
      }
    } else if (clicked == menu.updates) {
      // The exchange ends with the tray's tasks, at once.
      startTask(tasks, "update check", [site = host.updateSite, ctx = tasks.context()] {
        checkForUpdatesAt(ctx, site, kUpdateLimit);
      });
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
               appSettings flags, TaskGroup& tasks) {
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

  // Without its click loop the menu can't even quit: the tray ends.
  if (!startTask(tasks, "tray menu", [host, settingsURL, tray, menu, &tasks] {
        trayLoop(host, settingsURL, tray, menu, tasks);
      })) {
    tray->quit();
  }
}

bool runTray(const TrayHost& host, const std::string& settingsURL) {
  std::shared_ptr<Tray> tray = Tray::NewTray();
  if (!tray) return false;
  runTray(host, settingsURL, std::move(tray), true);
  return true;
}

void runTray(const TrayHost& host, const std::string& settingsURL, std::shared_ptr<Tray> tray,
             bool watchSignals) {
  appSettings flags = loadAppSettings(host.dir);
  // The signal watch, the click loop and what clicks start. Shared with the
  // ready step, which a tray may still call as its loop ends.
  auto tasks = std::make_shared<TaskGroup>();
  if (watchSignals) {
    // quitOnSignal: the first interrupt or terminate signal quits the tray.
    Error err = tasks->spawn("signal watch", [tray](const ContextPtr& ctx) {
      if (waitForStopSignal(ctx)) tray->quit();
    });
    if (!err.ok()) logf("{}", err.message());
  }
  tray->run(
      [host, settingsURL, tray, flags, tasks] { trayReady(host, settingsURL, tray, flags, *tasks); },
      [stop = host.stop] { stop(kStopLimit); });
  // The signal watch ends now; the click loop has seen the tray quit.
  tasks->cancel();
  // Whichever way the tray ended, the bridge is stopped before returning.
  host.stop(kStopLimit);
  // An update check has ended with the tasks' context by now. A message box
  // still open is not waited for: the program ends right after (the box
  // with it), so the group is left to the process, never destroyed, rather
  // than waited for until someone closes the box.
  if (!tasks->wait(host.leaveLimit)) {
    logf("a message box the tray opened is still open; ending without it");
    new std::shared_ptr<TaskGroup>(std::move(tasks));
  }
}

}  // namespace ambrel
