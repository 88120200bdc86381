#include "capture/tools.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "capture/test_fixture.h"
#include "platform/system.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

// Places candidates for a tool of a name no real program has, beside this
// test executable, in "../Resources" from there and in a folder put on
// PATH, and removes them afterwards.
class FindToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> exe = executablePath();
    ASSERT_TRUE(exe.ok()) << exe.error().message();
    exeDir_ = fs::path(*exe).parent_path();
    resources_ = (exeDir_ / ".." / "Resources").lexically_normal();
    name_ = "ambrel-findtool-" + std::to_string(getpid());
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(exeDir_ / name_, ec);
    fs::remove_all(resources_ / name_, ec);
  }

  static void makeExecutable(const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Left in place afterwards: tests running at the same time may share it.
  void makeResources() { fs::create_directories(resources_); }

  fs::path exeDir_, resources_;
  std::string name_;
  ScopedTempDir pathTmp_{"ambrel-findtool-path"};
  const fs::path pathDir_ = pathTmp_.path();
  ScopedEnv path_{"PATH", pathDir_.string()};
};

TEST_F(FindToolTest, PrefersTheExecutablesOwnFolder) {
  makeExecutable(exeDir_ / name_);
  makeResources();
  makeExecutable(resources_ / name_);
  makeExecutable(pathDir_ / name_);
  EXPECT_EQ(findTool(name_), (exeDir_ / name_).string());
}

TEST_F(FindToolTest, PassesOverADirectoryToResources) {
  fs::create_directory(exeDir_ / name_);
  makeResources();
  makeExecutable(resources_ / name_);
  makeExecutable(pathDir_ / name_);
  EXPECT_EQ(findTool(name_), (resources_ / name_).string());
}

TEST_F(FindToolTest, PassesOverDirectoriesToThePath) {
  fs::create_directory(exeDir_ / name_);
  makeResources();
  fs::create_directory(resources_ / name_);
  makeExecutable(pathDir_ / name_);
  EXPECT_EQ(findTool(name_), (pathDir_ / name_).string());
}

TEST_F(FindToolTest, NothingFoundIsEmpty) {
  fs::create_directory(exeDir_ / name_);
  fs::create_directory(pathDir_ / name_);
  EXPECT_EQ(findTool(name_), "");
}

TEST(FindTool, FindsTheFixtureOnThePath) {
  ScopedEnv path("PATH", fixturePath());
  EXPECT_EQ(fs::path(findTool("ffmpeg")).lexically_normal(),
            (fs::path(fixturesDir()) / "ffmpeg").lexically_normal());
}

}  // namespace
}  // namespace ambrel
