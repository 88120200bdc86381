/*
 * Checks, except on Windows, that writeFile narrows an existing file's mode to owner-only and
 * replaces all of its contents.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/support.h"
#endif

namespace ambrel {
namespace {

#ifndef _WIN32

TEST(WriteFile, LeavesTheFileReadableByItsOwnerOnly) {
  ScopedTempDir dir("ambrel-write");
  std::string path = (dir.path() / "f").string();
  // Longer than the new text, so a missing truncation would leave a tail for readFile to show.
  std::ofstream(path) << "old contents that are longer";
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(writeFile(path, "new", /*sync=*/true).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path).value(), "new");
}

#endif

}  // namespace
}  // namespace ambrel
