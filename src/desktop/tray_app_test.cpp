/*
 * Runs the tray against a menu kept in memory, so its labels, clicks and shutdown can be checked
 * without a screen. The fixture runs runTray on a thread of its own, while the test thread feeds
 * it a status, clicks entries by index and polls until the expected text appears. Two mutexes
 * divide the shared state: one guards the fake's menu, the other the status handed to the tray.
 * Each test that starts the tray has to end it and join the thread before the tray is replaced or
 * the fixture goes away.
 */
#include "desktop/tray_app.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/autostart.h"
#include "testing/desktop.h"
#include "testing/tray_fake.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// The rows check the order of precedence as well as the texts. Being unpaired wins even with an
// error and two live feeds, and a connection error wins over live feeds.
TEST(StatusLabelTest, FirstMatchingRowWins) {
  // Only live feeds count in the label: one live and one broken feed read "1 feed live", while
  // three broken ones read "ready".
  auto feeds = [](int live, int idle) {
    std::vector<FeedStatus> out;
    for (int i = 0; i < live; i++) out.push_back({"L", "r", true, ""});
    for (int i = 0; i < idle; i++) out.push_back({"L", "r", false, "broken"});
    return out;
  };
  struct Case {
    bool paired;
    std::string lastError;
    bool serverRunning;
    std::string serverError;
    int live, idle;
    std::string want;
  };
  const Case cases[] = {
      {false, "", false, "", 0, 0, "not paired with a church yet"},
      {false, "no route", true, "", 2, 0, "not paired with a church yet"},
      {true, "no route", true, "", 2, 0, "can't reach Orbel"},
      {true, "", true, "", 1, 1, "Grace Church \u00b7 1 feed live"},
      {true, "", true, "", 0, 3, "Grace Church \u00b7 ready"},
      {true, "", true, "", 2, 0, "Grace Church \u00b7 2 feeds live"},
      {true, "", true, "", 12, 1, "Grace Church \u00b7 12 feeds live"},
      {true, "", false, "exit status 1", 2, 0, "audio server stopped"},
      {true, "", false, "", 0, 0, "starting\u2026"},
  };
  for (const Case& c : cases) {
    Status s;
    s.Paired = c.paired;
    s.Church = "Grace Church";
    s.LastError = c.lastError;
    s.ServerRunning = c.serverRunning;
    s.ServerError = c.serverError;
    s.Feeds = feeds(c.live, c.idle);
    EXPECT_EQ(statusLabel(s), c.want);
  }
}

// A tray that keeps its menu in memory.
class MemoryTray : public ScreenlessTray {
 public:
  // An entry has no mutex of its own. Its methods lock the tray's mutex through mu, because the
  // tray changes entries on its threads while the test reads them.
  struct Entry : TrayItem {
    std::string kind, title, tooltip;
    bool enabled = true, mark = false;
    std::mutex* mu = nullptr;

    void disable() override {
      std::lock_guard lock(*mu);
      enabled = false;
    }
    void setTitle(const std::string& t) override {
      std::lock_guard lock(*mu);
      title = t;
    }
    void setChecked(bool on) override {
      std::lock_guard lock(*mu);
      mark = on;
    }
    bool checked() const override {
      std::lock_guard lock(*mu);
      return mark;
    }
  };

  void setIcon(std::string_view ico) override {
    std::lock_guard lock(mu);
    icon = std::string(ico);
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu);
    tooltip = text;
  }
  TrayItem* addItem(const std::string& title, const std::string& tip) override {
    return add("item", title, tip, false);
  }
  TrayItem* addCheckbox(const std::string& title, const std::string& tip, bool on) override {
    return add("checkbox", title, tip, on);
  }
  // A separator takes a place in entries too, so it shifts the index of what follows it.
  void addSeparator() override { add("separator", "", "", false); }

  // The menu as lines: kind, title, tooltip, state.
  std::vector<std::string> menu() {
    // Held for the whole walk, so the lines form one consistent snapshot. The loop reads mark
    // directly: calling checked() here would lock the same non-recursive mutex twice.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : entries) {
      std::string line = e->kind + " \"" + e->title + "\" \"" + e->tooltip + "\"";
      if (!e->enabled) line += " disabled";
      if (e->kind == "checkbox") line += e->mark ? " checked" : " unchecked";
      out.push_back(line);
    }
    return out;
  }
  // Null until the tray has added that many entries, so callers poll. The pointer stays good after
  // the lock is released, since entries are never removed and a growing vector moves only the
  // unique_ptrs, not what they own.
  Entry* entry(size_t i) {
    std::lock_guard lock(mu);
    return i < entries.size() ? entries[i].get() : nullptr;
  }
  std::string currentTooltip() {
    std::lock_guard lock(mu);
    return tooltip;
  }
  // Exactly one removal counts: an icon removed twice fails the tests just as one left behind
  // does.
  bool iconRemoved() { return iconRemovals() == 1; }

  // Clicks entry i once the click loop waits, and (when served is set)
  // returns when the loop has served the click and waits again.
  void clickWhenReady(size_t i, bool served = true) {
    Entry* e = nullptr;
    // Up to 2000 tries of 5 ms, about 10 s, for the menu to reach entry i.
    for (int tries = 0; tries < 2000 && !(e = entry(i)); tries++) std::this_thread::sleep_for(5ms);
    ASSERT_NE(e, nullptr);
    bool waiting = false;
    // The number of waits read just before the click. Waiting alone wouldn't prove that the click
    // was served, as the loop may not have woken yet. Only a higher count together with waiting
    // shows that it went round once more.
    uint64_t before = 0;
    for (int tries = 0; tries < 2000; tries++) {
      before = TEST_clickWaits(waiting);
      if (waiting) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting);
    click(e);
    // With served false the body never runs, and the call returns right after the click.
    for (int tries = 0; served && tries < 2000; tries++) {
      uint64_t now = TEST_clickWaits(waiting);
      if (now > before && waiting) return;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string icon;

 private:
  TrayItem* add(const char* kind, const std::string& title, const std::string& tip, bool on) {
    // Filled in before the lock is taken, which is fine because no other thread can reach the
    // entry until push_back. The mu pointer must be set by then, as every Entry method locks
    // through it.
    auto e = std::make_unique<Entry>();
    e->kind = kind;
    e->title = title;
    e->tooltip = tip;
    e->mark = on;
    e->mu = &mu;
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    // Taken from the vector, since e is null after the move.
    return entries.back().get();
  }

  std::mutex mu;
  std::vector<std::unique_ptr<Entry>> entries;
  std::string tooltip;
};

// Positions in the order the tray adds its entries. The gaps are 3 and 5, the separators, and 6,
// the version line, so a new menu entry means renumbering those after it.
enum : size_t { kStatusLine = 0, kSettings = 1, kUpdates = 2, kLogin = 4, kQuit = 7 };

// Runs the tray on a thread of its own with a bridge whose status the test sets.
class TrayAppTest : public DesktopTest {
 protected:
  // The new thread reads host_ and tray_ itself, so tests set refreshPeriod, leaveLimit or a new
  // tray_ before this call. The status may change at any time through setStatus, because the
  // callback copies it under mu_.
  void start(const std::string& updateSite = "https://updates.example/ambrel/") {
    host_.dir = dir_;
    host_.status = [this] {
      std::lock_guard lock(mu_);
      return status_;
    };
    // Every stop must carry the 5 s limit. The calls are counted, not just noted, because the
    // tests expect an exact number of them.
    host_.stop = [this](Clock::duration limit) {
      EXPECT_EQ(limit, 5s);
      stops_++;
    };
    host_.updateSite = updateSite;
    runner_ = std::thread([this] { runTray(host_, kURL, tray_, false); });
  }
  void quitAndJoin() {
    // Doesn't wait for the click to be served: Quit ends the loop, so waiting for it to come back
    // could use up the whole 10 s.
    tray_->clickWhenReady(kQuit, false);
    runner_.join();
  }
  void TearDown() override {
    // Still joinable when a failed assertion left the test early. Destroying a joinable
    // std::thread would terminate the whole test program, so the tray is told to quit and joined
    // first, before the base fixture is taken down.
    if (runner_.joinable()) {
      tray_->quit();
      runner_.join();
    }
    DesktopTest::TearDown();
  }
  void setStatus(Status s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  // Waits until the status line reads want (at most 20 s).
  bool statusLineBecomes(const std::string& want) {
    for (int i = 0; i < 400; i++) {
      auto* line = tray_->entry(kStatusLine);
      if (line) {
        // The entry's mu is the tray's own mutex. It is released before the sleep, so the tray can
        // go on to write the title awaited here.
        std::lock_guard lock(*line->mu);
        if (line->title == want) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  const std::string kURL = "http://127.0.0.1:4457/";
  // Shared with runTray. Tests that run the tray several times put a new one here for each run, so
  // menu entries and icon removals start from nothing.
  std::shared_ptr<MemoryTray> tray_ = std::make_shared<MemoryTray>();
  TrayHost host_;
  std::thread runner_;
  std::mutex mu_;
  Status status_;
  std::atomic<int> stops_{0};
};

// The default status is unpaired and no settings are saved yet, so this start switches autostart
// on, opens the settings page and records both steps in the saved flags.
TEST_F(TrayAppTest, FirstUnpairedStartBuildsTheMenuAndWelcomes) {
  start();
  ASSERT_TRUE(statusLineBecomes("Ambrel: not paired with a church yet"));
  tray_->clickWhenReady(kSettings);  // also waits for the click loop

  EXPECT_EQ(tray_->menu(),
            (std::vector<std::string>{
                "item \"Ambrel: not paired with a church yet\" \"\" disabled",
                "item \"Open Vadod Settings\u2026\" \"Pair with your church, choose the Dante "
                "Virtual Soundcard, see what's live\"",
                "item \"Check for Updates\u2026\" \"Looks for a newer Ambrel on "
                "https://updates.example/ambrel/\"",
                "separator \"\" \"\"",
                "checkbox \"Open at Login\" \"\" checked",
                "separator \"\" \"\"",
                "item \"Version 1.0.1\" \"\" disabled",
                "item \"Quit Ambrel\" \"\"",
            }));
  EXPECT_EQ(tray_->currentTooltip(), "Ambrel: not paired with a church yet");
  EXPECT_EQ(tray_->icon, std::string(trayIcon()));
  EXPECT_TRUE(autostartEnabled());
  appSettings flags = loadAppSettings(dir_);
  EXPECT_TRUE(flags.LoginSetUp);
  EXPECT_TRUE(flags.Welcomed);
  // The welcome opened the page; the click opened it again.
  EXPECT_EQ(notices_.waitFor(2), (std::vector<std::string>{"open: " + kURL, "open: " + kURL}));

  quitAndJoin();
  EXPECT_TRUE(tray_->iconRemoved());
  EXPECT_EQ(stops_, 2);  // the exit operation, then runTray's own
}

TEST_F(TrayAppTest, StatusLineAndTooltipFollowTheBridge) {
  // The default is checked on a fresh TrayHost, because host_ gets 50 ms next so that the changed
  // status shows up quickly.
  EXPECT_EQ(TrayHost{}.refreshPeriod, 5s);
  host_.refreshPeriod = 50ms;
  Status paired;
  paired.Paired = true;
  paired.Church = "St Mary";
  paired.ServerRunning = true;
  paired.Feeds = {{"Main", "r1", true, ""}, {"Kids", "r2", true, ""}};
  // Set before the start, so the tray never sees the default unpaired status, which would open the
  // settings page.
  setStatus(paired);
  start();
  ASSERT_TRUE(statusLineBecomes("Ambrel: St Mary \u00b7 2 feeds live"));
  EXPECT_EQ(tray_->currentTooltip(), "Ambrel: St Mary \u00b7 2 feeds live");

  // The two live feeds stay in the status, so the new text also shows that the error takes
  // precedence over them.
  paired.LastError = "no route to host";
  setStatus(paired);
  ASSERT_TRUE(statusLineBecomes("Ambrel: can't reach Orbel"));
  EXPECT_EQ(tray_->currentTooltip(), "Ambrel: can't reach Orbel");

  // Paired: no page opened, and the welcome is still to come.
  EXPECT_TRUE(notices_.seen().empty());
  EXPECT_TRUE(loadAppSettings(dir_).LoginSetUp);
  EXPECT_FALSE(loadAppSettings(dir_).Welcomed);
  quitAndJoin();
}

// Three clicks: off to on, on to off, then one that fails and must leave the mark off. Each click
// returns only when served, so the mark and the autostart state can be read straight away.
TEST_F(TrayAppTest, OpenAtLoginSwitchesTheEntry) {
  saveAppSettings(dir_, {true, true});  // not the first start: autostart stays off
  start();
  tray_->clickWhenReady(kLogin);
  EXPECT_TRUE(tray_->entry(kLogin)->checked());
  EXPECT_TRUE(autostartEnabled());
  tray_->clickWhenReady(kLogin);
  EXPECT_FALSE(tray_->entry(kLogin)->checked());
  EXPECT_FALSE(autostartEnabled());

  // The folder can't be made: a box, and the mark stays as it was.
  std::filesystem::remove_all(root_ / "config" / "autostart");
  // A plain file now stands where the folder belongs, so creating the folder fails.
  std::ofstream(root_ / "config" / "autostart") << "in the way";
  tray_->clickWhenReady(kLogin);
  auto seen = notices_.waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  // Compares only the start of the text; what follows the bar is the error's own wording.
  EXPECT_EQ(seen[0].rfind("alert: Couldn't change the setting | ", 0), 0u) << seen[0];
  EXPECT_FALSE(tray_->entry(kLogin)->checked());
  quitAndJoin();
}

TEST_F(TrayAppTest, CheckForUpdatesRunsBesideTheLoop) {
  httplib::Server site;
  site.Get("/downloads/Ambrel.json", [](const httplib::Request&, httplib::Response& res) {
    // The same version as the program's own, so the check ends in one box and opens no page.
    res.set_content(R"({"version": "1.0.1"})", "application/json");
  });
  // Bound before the serving thread starts, because the port goes into the address given to the
  // tray.
  int port = site.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { site.listen_after_bind(); });
  saveAppSettings(dir_, {true, true});
  start("http://127.0.0.1:" + std::to_string(port) + "/");

  tray_->clickWhenReady(kUpdates);
  tray_->clickWhenReady(kUpdates);
  auto seen = notices_.waitFor(2);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "alert: Ambrel is up to date | Version 1.0.1 is the newest.",
                      "alert: Ambrel is up to date | Version 1.0.1 is the newest."}));
  quitAndJoin();
  // Makes listen_after_bind return; without it the join below would never end.
  site.stop();
  serving.join();
}

// A message box that stays open until the test closes it, or for 3 s at
// most, so that no thread is left behind however the tray behaves.
struct HeldBox {
  // One mutex and one condition variable serve both directions: show announces open and waits for
  // release, and the test waits for open to change. release is never reset, so each case takes a
  // new HeldBox.
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  bool open = false, release = false;

  void show() {
    std::unique_lock lock(mu);
    opened++;
    open = true;
    cv.notify_all();
    cv.wait_for(lock, 3s, [&] { return release; });
    open = false;
    // Wakes closeAndWait, which waits for open to become false again.
    cv.notify_all();
  }
  bool waitOpen() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return open; });
  }
  bool isOpen() {
    std::lock_guard lock(mu);
    return open;
  }
  // Returns at once when the box has already closed by its own 3 s limit.
  void closeAndWait() {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return !open; });
  }
};

// The Quit click is made only once the click loop waits again, so a box that held up the loop
// would delay it until the 3 s had run out. The box would then be closed and the isOpen check
// would fail.
TEST_F(TrayAppTest, AMessageBoxStillOpenDoesNotHoldUpTheEnd) {
  EXPECT_EQ(TrayHost{}.leaveLimit, 200ms);
  httplib::Server site;
  site.Get("/downloads/Ambrel.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "1.0.1"})", "application/json");
  });
  int port = site.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { site.listen_after_bind(); });
  struct Case {
    const char* box;
    size_t click;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"Couldn't change the setting", kLogin,
       [this] {
         // The folder can't be made: the switch fails and says so.
         std::filesystem::remove_all(root_ / "config" / "autostart");
         std::ofstream(root_ / "config" / "autostart") << "in the way";
       }},
      {"Ambrel is up to date", kUpdates, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    // Shared with the alert callback, so the box outlives this pass of the loop if a thread is
    // still inside show.
    auto box = std::make_shared<HeldBox>();
    TEST_setNotices({[box](const std::string&, const std::string&) { box->show(); },
                     [](const std::string&) {}});
    tray_ = std::make_shared<MemoryTray>();
    saveAppSettings(dir_, {true, true});
    c.prepare();
    // Far shorter than the 3 s a box may stay open, so runTray has to return without it.
    host_.leaveLimit = 20ms;
    start("http://127.0.0.1:" + std::to_string(port) + "/");
    tray_->clickWhenReady(c.click);
    ASSERT_TRUE(box->waitOpen());
    quitAndJoin();
    // runTray has returned, and the box is still up.
    EXPECT_TRUE(box->isOpen());
    // Lets the thread inside show go on now instead of at its 3 s limit, before the next case puts
    // its own notices in place.
    box->closeAndWait();
    EXPECT_EQ(box->opened, 1);
  }
  site.stop();
  serving.join();
}

TEST_F(TrayAppTest, ATrayWhoseTaskCantStartEndsAndStopsTheBridge) {
  // Without its ready task or its click loop the tray couldn't even quit.
  for (const char* task : {"tray start", "tray menu"}) {
    SCOPED_TRACE(task);
    tray_ = std::make_shared<MemoryTray>();
    // The counter belongs to the fixture, so the previous case's two stops are cleared.
    stops_ = 0;
    testing::internal::CaptureStderr();
    // Set before the start, because the tray's tasks are started from the runner thread, and
    // cleared only after the join.
    TEST_failSpawns(1, task);
    start();
    // Nobody clicks Quit here: runTray has to end by itself, or this join never returns.
    runner_.join();
    TEST_failSpawns(0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("couldn't start ") + task + ": no thread for this test"),
              std::string::npos)
        << log;
    EXPECT_TRUE(tray_->iconRemoved());
    EXPECT_EQ(stops_, 2);
  }
}

// The quit arrives before runTray has even been given the tray. It must not be lost, as nothing
// else ends the run that the join waits for.
TEST_F(TrayAppTest, QuitBeforeTheTrayIsReadyStillStops) {
  tray_->quit();
  start();
  runner_.join();
  EXPECT_TRUE(tray_->iconRemoved());
  EXPECT_EQ(stops_, 2);
}

}  // namespace
}  // namespace ambrel
