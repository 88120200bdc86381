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

TEST(SystemRandom, FillsTheWholeBufferAfreshEachTime) {
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(systemRandom(a.data(), a.size()).ok());
  ASSERT_TRUE(systemRandom(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  // Each half holds some bytes that are not zero: both were written.
  EXPECT_GT(std::count_if(a.begin() + 2048, a.end(), [](unsigned char c) { return c != 0; }), 0);
  EXPECT_GT(std::count_if(a.begin(), a.begin() + 2048, [](unsigned char c) { return c != 0; }), 0);
  EXPECT_TRUE(systemRandom(nullptr, 0).ok());
}

#ifndef _WIN32

TEST(WriteFile, LeavesTheFileReadableByItsOwnerOnly) {
  ScopedTempDir dir("ambrel-write");
  std::string path = (dir.path() / "f").string();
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
