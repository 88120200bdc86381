#include "capture/tools.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

  fs::path exeDir_, resources_;
  std::string name_;
  ScopedTempDir pathTmp_{"ambrel-findtool-path"};
  const fs::path pathDir_ = pathTmp_.path();
  ScopedEnv path_{"PATH", pathDir_.string()};
};

TEST_F(FindToolTest, TakesTheFirstProgramOfItsThreePlaces) {
  enum What { kNothing, kFolder, kProgram };
  struct Case {
    const char* name;
    What exe, resources, path;  // what stands under the tool's name in each place
    int want;                   // the place found (0 to 2), or -1 for none
  };
  const Case cases[] = {
      {"the executable's own folder comes first", kProgram, kProgram, kProgram, 0},
      {"a folder beside the executable passes to Resources", kFolder, kProgram, kProgram, 1},
      {"folders in both pass to the PATH", kFolder, kFolder, kProgram, 2},
      {"folders only: nothing found", kFolder, kNothing, kFolder, -1},
  };
  for (const Case& c : cases) {
    const fs::path places[] = {exeDir_, resources_, pathDir_};
    const What what[] = {c.exe, c.resources, c.path};
    for (int i = 0; i < 3; i++) {
      std::error_code ec;
      fs::remove_all(places[i] / name_, ec);
      if (what[i] == kNothing) continue;
      fs::create_directories(places[i]);  // Resources stays afterwards: tests may share it
      if (what[i] == kFolder) {
        fs::create_directory(places[i] / name_);
      } else {
        makeExecutable(places[i] / name_);
      }
    }
    EXPECT_EQ(findTool(name_), c.want < 0 ? "" : (places[c.want] / name_).string()) << c.name;
  }
}

TEST(FindTool, FindsTheFixtureOnThePath) {
  ScopedEnv path("PATH", fixturePath());
  EXPECT_EQ(fs::path(findTool("ffmpeg")).lexically_normal(),
            (fs::path(fixturesDir()) / "ffmpeg").lexically_normal());
}

}  // namespace
}  // namespace ambrel
