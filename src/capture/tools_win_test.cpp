// The tool lookup on Windows, against the real file system (under wine, in a
// prefix of the test's own): the package-manager folders of other systems
// would name folders at the root of a drive, which any user may create, so
// a program planted there is never taken.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "capture/tools.h"
#include "platform/system.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

TEST(FindToolOnWindows, TakesNothingPlantedAtTheRootOfTheDrive) {
  const fs::path root = "C:\\";
  ScopedTempDir pathDir("ambrel-findtool-path");  // on PATH
  ScopedEnv path("PATH", pathDir.str());
  // Started from a folder of drive C:, "/usr/local/bin" names C:\usr\local\bin.
  ScopedCurrentDir onC(root);
  // Neither the test program's own folder nor "../Resources" from there holds
  // an ffmpeg.exe, so the lookup goes on beyond PATH.
  const fs::path exeDir = fs::path(executablePath().value()).parent_path();
  ASSERT_FALSE(fs::exists(exeDir / "ffmpeg.exe"));
  ASSERT_FALSE(fs::exists(exeDir / ".." / "Resources" / "ffmpeg.exe"));

  for (const fs::path folder : {"opt\\homebrew\\bin", "usr\\local\\bin"}) {
    SCOPED_TRACE(folder.string());
    // Wine takes a path from "/" for one of the host (Z:): there is nowhere
    // of the test's own to plant in.
    const fs::path fromRoot = fs::absolute("/" + folder.generic_string());
    if (fromRoot.root_name() != "C:") GTEST_SKIP() << fromRoot << " is not a folder of drive C:";
    ScopedNewDir top(root / *folder.begin());
    ASSERT_TRUE(top.made()) << top.path() << " is there already";
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "ffmpeg.exe") << "MZ";
    // The planted file is what the folder named from the root holds.
    ASSERT_TRUE(fs::exists(fromRoot / "ffmpeg.exe")) << fromRoot;

    EXPECT_EQ(findTool("ffmpeg"), "");
    // One on PATH is still found.
    std::ofstream(pathDir.path() / "ffmpeg.exe") << "MZ";
    EXPECT_EQ(fs::path(findTool("ffmpeg")).lexically_normal().string(),
              (pathDir.path() / "ffmpeg.exe").lexically_normal().string());
    fs::remove(pathDir.path() / "ffmpeg.exe");
  }
}

}  // namespace
}  // namespace ambrel
