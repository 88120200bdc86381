/*
 * Checks the tray's shared click and quit logic on a tray without a screen, the ICO reader on the
 * program's icons and on malformed bytes, and the platform's own tray where there is one. In the
 * tests that let the loop start, the test's thread blocks in run() while ready works on another
 * thread and calls quit() to release it. What the callbacks record is read after a promise that
 * ready sets as its last step, so the writes come before the checks.
 */
#include "platform/tray.h"
#include "testing/support.h"
#include "testing/tray_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Items that do nothing, for the shared parts of the tray.
class BareTray : public ScreenlessTray {
 public:
  struct Item : TrayItem {
    void disable() override {}
    void setTitle(const std::string&) override {}
    void setChecked(bool) override {}
    bool checked() const override { return false; }
  };

  void setIcon(std::string_view) override {}
  void setTooltip(const std::string&) override {}
  TrayItem* addItem(const std::string&, const std::string&) override { return &items[n++]; }
  TrayItem* addCheckbox(const std::string&, const std::string&, bool) override {
    return &items[n++];
  }
  void addSeparator() override {}

  // The items matter as distinct addresses, which the tests compare. n only grows, so a test may
  // add at most four entries, checkboxes included.
  Item items[4];
  int n = 0;
};

TEST(TrayTest, ClickReachesOnlyAWaitingReader) {
  BareTray tray;
  TrayItem* a = tray.addItem("a", "");
  TrayItem* b = tray.addItem("b", "");
  TrayItem* c = tray.addItem("c", "");

  tray.click(a);  // nobody waits: lost
  EXPECT_EQ(tray.waitClick({a, b}, Clock::now() + 100ms), nullptr);

  // The delay lets the wait below begin first; clicks sent earlier would be lost and the wait
  // would run its full 10 s. c goes before b, so a wait that accepted just any click would not
  // return b.
  std::thread clicker([&] {
    std::this_thread::sleep_for(200ms);
    tray.click(c);  // not waited for: lost
    tray.click(b);
  });
  EXPECT_EQ(tray.waitClick({a, b}, Clock::now() + 10s), b);
  clicker.join();
}

TEST(TrayTest, QuitRemovesTheIconAndRunsExitOnceOnTheQuittingThread) {
  // The fake detaches ready's thread, so run() can return while that thread is still using the
  // tray; the shared_ptr copied into the lambda keeps it alive.
  auto tray = std::make_shared<BareTray>();
  std::atomic<int> exits{0};
  std::thread::id exitThread;
  std::promise<void> readyDone;
  tray->run(
      [tray, &readyDone] {
        std::thread second([tray] { tray->quit(); });
        tray->quit();
        // Once joined, both quit() calls have returned, so exit is over whichever of them ran it.
        second.join();
        readyDone.set_value();
      },
      [&] {
        exitThread = std::this_thread::get_id();
        exits++;
      });
  // The ready thread may still be on its way out of quit().
  readyDone.get_future().wait();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(tray->iconRemovals(), 1);
  // Either quit may win; the exit ran on a quitting thread, not this one.
  EXPECT_NE(exitThread, std::this_thread::get_id());
}

TEST(TrayTest, QuitBeforeRunEndsRunAtOnce) {
  BareTray tray;
  tray.quit();
  int exits = 0;
  bool readied = false;
  // Plain variables are enough here: when begin() returns false, run() finishes on this thread and
  // starts no ready thread.
  tray.run([&] { readied = true; }, [&] { exits++; });
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(tray.iconRemovals(), 1);
  EXPECT_FALSE(readied);
}

// A file that can't be opened yields an empty string, which then fails the image count check.
std::string assetFile(const std::string& name) {
  std::ifstream in(sourcePath("assets/" + name), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(TrayTest, IcoImagesOfTheProgramsIcons) {
  struct Case {
    std::string file;
    std::vector<int> sizes;
  };
  // One file ascends and the other descends, so a reader that sorted the images would fail. The
  // 256 also covers the size that an ICO entry stores as 0.
  for (const Case& c : {Case{"tray.ico", {16, 20, 24, 32, 40, 48, 64}},
                        Case{"ambrel.ico", {256, 64, 48, 32, 16}}}) {
    // The images' data are views into this string, so it has to outlive them.
    std::string ico = assetFile(c.file);
    auto images = icoImages(ico);
    ASSERT_EQ(images.size(), c.sizes.size()) << c.file;
    for (size_t i = 0; i < images.size(); i++) {
      EXPECT_EQ(images[i].width, c.sizes[i]) << c.file;
      EXPECT_EQ(images[i].height, c.sizes[i]) << c.file;
      EXPECT_TRUE(images[i].png) << c.file;
      // IHDR: 8-bit depth, colour type 6 (RGBA).
      ASSERT_GT(images[i].data.size(), 26u);
      // The PNG signature (8 bytes), chunk length (4), chunk type (4), width (4) and height (4)
      // come first, which puts the depth at offset 24.
      EXPECT_EQ(images[i].data[24], 8) << c.file;
      EXPECT_EQ(images[i].data[25], 6) << c.file;
    }
  }
}

// The third input promises one image but ends after the 6-byte header. The fourth has a whole
// entry, 22 bytes in all, that claims 16 bytes at offset 255, past the end. Explicit lengths keep
// the zero bytes in the strings.
TEST(TrayTest, IcoImagesRejectsWhatIsNoIcon) {
  for (std::string bad : {std::string(""), std::string("GIF89a"), std::string("\0\0\1\0\1\0", 6),
                          std::string("\0\0\1\0\1\0", 6) + std::string(8, '\0') +
                              std::string("\x10\0\0\0\xff\0\0\0", 8)}) {
    EXPECT_TRUE(icoImages(bad).empty());
  }
}

// The platform's own tray, when this session has one (a display on Linux).
TEST(TrayTest, RealTrayShowsItsMenuAndQuits) {
  auto tray = Tray::NewTray();
  if (!tray) GTEST_SKIP() << "no tray in this build or session";
  std::atomic<int> exits{0};
  TrayItem* box = nullptr;
  TrayItem* clickedByMarks = nullptr;
  std::promise<void> readyDone;
  tray->run(
      [tray, &box, &clickedByMarks, &readyDone] {
        tray->setIcon(assetFile("tray.ico"));
        tray->setTooltip("Ambrel");
        // With GTK both calls are queued in order, so the widget exists by the time disable()
        // reaches it.
        tray->addItem("first", "")->disable();
        tray->addSeparator();
        box = tray->addCheckbox("box", "", true);
        tray->addItem("last", "")->setTitle("renamed");
        // Marks set by the program are not clicks.
        std::thread marks([&box] {
          std::this_thread::sleep_for(100ms);
          // The box starts checked, so each call flips the mark. GTK signals every flip as an
          // activation, which must not reach click().
          box->setChecked(false);
          box->setChecked(true);
          box->setChecked(false);
        });
        // Lasts well beyond the 100 ms delay, so the marks change while a reader is waiting; a
        // false click would be caught, not lost.
        clickedByMarks = tray->waitClick({box}, Clock::now() + 1s);
        marks.join();
        tray->quit();
        readyDone.set_value();
      },
      [&] { exits++; });
  readyDone.get_future().wait();
  EXPECT_EQ(exits, 1);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->checked());
  EXPECT_EQ(clickedByMarks, nullptr);
}

}  // namespace
}  // namespace ambrel
