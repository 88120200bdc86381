#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_win.h"
#else
#include "testing/support.h"
#endif

namespace ambrel {
namespace {

#ifdef _WIN32

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value as the registry holds it: {type, text}; type 0 when absent.
std::pair<DWORD, std::wstring> runValue() {
  wchar_t buf[2048];
  DWORD type = 0, size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Ambrel", RRF_RT_ANY | RRF_NOEXPAND, &type, buf,
                   &size) != ERROR_SUCCESS)
    return {0, L""};
  return {type, type == REG_SZ ? std::wstring(buf) : L""};
}

class AutostartTest : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Ambrel"); }
};

TEST_F(AutostartTest, WritesReadsAndDeletesTheRunValue) {
  ASSERT_TRUE(setAutostart(false).ok());  // absent already: still fine
  EXPECT_FALSE(autostartEnabled());

  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(autostartEnabled());
  auto [type, text] = runValue();
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(fromWide(text), "\"" + executablePath().value() + "\"");

  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_EQ(runValue().first, 0u);
}

TEST_F(AutostartTest, OnlyAStringValueCountsAsOn) {
  DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Ambrel", REG_DWORD, &one, sizeof one),
            ERROR_SUCCESS);
  EXPECT_FALSE(autostartEnabled());
  std::wstring other = L"C:\\elsewhere\\Ambrel.exe";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Ambrel", REG_SZ, other.c_str(),
                            static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_TRUE(autostartEnabled());
}

#else

// Each test gets its own configuration home.
class AutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return home_ / "autostart" / "Ambrel.desktop"; }

  ScopedTempDir tmp_{"ambrel-autostart"};
  const std::filesystem::path home_ = tmp_.path();
  ScopedEnv configHome_{"XDG_CONFIG_HOME", home_.string()};
};

TEST_F(AutostartTest, WritesReadsAndRemovesTheEntry) {
  ASSERT_TRUE(setAutostart(false).ok());  // absent already: still fine
  EXPECT_FALSE(autostartEnabled());

  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(autostartEnabled());
  std::ifstream in(entry());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nName=Ambrel\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nExec=\"" + executablePath().value() + "\"\n"), std::string::npos)
      << text.str();

  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AutostartTest, AnEntryWrittenByAnotherCopyCountsAsOn) {
  std::filesystem::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\nExec=\"/elsewhere/ambrel\"\n";
  EXPECT_TRUE(autostartEnabled());
}

TEST_F(AutostartTest, AFolderInTheWayIsReported) {
  std::filesystem::create_directories(home_);
  std::ofstream(home_ / "autostart") << "not a folder";
  Error err = setAutostart(true);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.message().empty());
  EXPECT_FALSE(autostartEnabled());
}

#endif

}  // namespace
}  // namespace ambrel
