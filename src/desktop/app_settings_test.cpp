/*
 * Checks the flags file and the two first-start steps against real files in a private directory
 * for each test. The fixture points the autostart entry into that directory and captures page
 * openings, so neither the user's login setup nor a browser is touched. Tests call a step, then
 * look at the flags in memory, the saved file and the menu item's check mark.
 */
#include "desktop/app_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "testing/desktop.h"

namespace ambrel {
namespace {

// Gives an empty string when the file can't be opened.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A menu item that only keeps its check mark.
struct CheckItem : TrayItem {
  void disable() override {}
  void setTitle(const std::string&) override {}
  void setChecked(bool on) override { mark = on; }
  bool checked() const override { return mark; }
  bool mark = false;
};

using AppSettingsTest = DesktopTest;

TEST_F(AppSettingsTest, SavedFileHasTheExactForm) {
  saveAppSettings(dir_, {true, false});
  // The text has no newline at its end.
  EXPECT_EQ(readAll(dir_ + "/app.json"), "{\n  \"loginSetUp\": true,\n  \"welcomed\": false\n}");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/app.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fixture only names dir_ without making it, so this mode comes from saveAppSettings.
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  appSettings back = loadAppSettings(dir_);
  EXPECT_TRUE(back.LoginSetUp);
  EXPECT_FALSE(back.Welcomed);
}

TEST_F(AppSettingsTest, ReadingIsLenient) {
  struct Case {
    std::string text;
    bool login, welcomed;
  };
  // Text that isn't one whole JSON object leaves both flags false, even when good flags come
  // before the trailing word. Inside an object each flag stands alone: "yes" for loginSetUp
  // doesn't stop welcomed from being read.
  const Case cases[] = {
      {"", false, false},
      // Nested too deeply to be read at all, whatever follows.
      {"{\"padding\":" + std::string(70000, '[') + std::string(70000, ']') +
           ", \"loginSetUp\": true, \"welcomed\": true}",
       false, false},
      {"[true, true]", false, false},
      {"not json", false, false},
      {"{\"loginSetUp\": true, \"welcomed\": true} trailing", false, false},
      {"{\"LOGINSETUP\": true, \"Welcomed\": true, \"other\": 1}", true, true},
      {"{\"loginSetUp\": \"yes\", \"welcomed\": true}", false, true},
      {"{\"welcomed\": true}", false, true},
      {"{\"loginSetUp\": null, \"welcomed\": false}", false, false},
  };
  std::filesystem::create_directories(dir_);
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(dir_ + "/app.json", std::ios::trunc) << c.text;
    appSettings got = loadAppSettings(dir_);
    EXPECT_EQ(got.LoginSetUp, c.login) << c.text.substr(0, 60);
    EXPECT_EQ(got.Welcomed, c.welcomed) << c.text.substr(0, 60);
  }
  std::filesystem::remove(dir_ + "/app.json");
  EXPECT_FALSE(loadAppSettings(dir_).LoginSetUp);
}

TEST_F(AppSettingsTest, FirstStartSwitchesLoginOnOnce) {
  CheckItem item;
  appSettings flags;
  setupLogin(item, dir_, flags);
  EXPECT_TRUE(flags.LoginSetUp);
  EXPECT_TRUE(item.mark);
  EXPECT_TRUE(autostartEnabled());
  EXPECT_TRUE(loadAppSettings(dir_).LoginSetUp);

  // The user switches it off; later starts leave that alone.
  ASSERT_TRUE(setAutostart(false).ok());
  CheckItem later;
  // flags still says that login was set up, so this call takes the path of a later start.
  setupLogin(later, dir_, flags);
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(later.mark);
}

TEST_F(AppSettingsTest, LaterStartRewritesTheEntryForThisCopy) {
  std::filesystem::create_directories(autostartEntry().parent_path());
  // The entry has to exist first, because a later start rewrites it only while autostart is on.
  std::ofstream(autostartEntry()) << "[Desktop Entry]\nExec=\"/old/place/ambrel\"\n";
  CheckItem item;
  appSettings flags{true, true};
  setupLogin(item, dir_, flags);
  EXPECT_EQ(readAll(autostartEntry()).find("/old/place"), std::string::npos);
  EXPECT_TRUE(autostartEnabled());
}

TEST_F(AppSettingsTest, FailedFirstSwitchStillCountsAsSetUp) {
  // A plain file in the folder's place makes setAutostart fail.
  std::ofstream(root_ / "config" / "autostart") << "a file where the folder should be";
  CheckItem item;
  appSettings flags;
  setupLogin(item, dir_, flags);
  EXPECT_FALSE(item.mark);
  EXPECT_TRUE(flags.LoginSetUp);
  EXPECT_TRUE(loadAppSettings(dir_).LoginSetUp);
}

TEST_F(AppSettingsTest, WelcomeOpensThePageOnceWhileUnpaired) {
  const std::string url = "http://127.0.0.1:4457/";
  Status paired;
  paired.Paired = true;

  appSettings flags{true, false};
  welcome(url, dir_, flags, [&] { return paired; });
  EXPECT_FALSE(flags.Welcomed);
  EXPECT_TRUE(notices_.seen().empty());
  // A paired bridge changes no flag, so nothing is saved either.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/app.json"));

  welcome(url, dir_, flags, [] { return Status{}; });
  EXPECT_TRUE(flags.Welcomed);
  EXPECT_EQ(notices_.seen(), std::vector<std::string>{"open: " + url});
  EXPECT_TRUE(loadAppSettings(dir_).Welcomed);

  welcome(url, dir_, flags, [] { return Status{}; });
  EXPECT_EQ(notices_.seen().size(), 1u);
}

}  // namespace
}  // namespace ambrel
