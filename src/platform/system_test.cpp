#include "platform/system.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ambrel {
namespace {

TEST(WriteFile, LeavesTheFileReadableByItsOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("ambrel-write-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  std::ofstream(path) << "old contents that are longer";
  ::chmod(path.c_str(), 0644);

  ASSERT_FALSE(writeFile(path, "new", /*sync=*/true));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path).value(), "new");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ambrel
#endif
