/*
 * Checks that randomBytes fills the whole buffer with fresh bytes and that forced failures end
 * after the number asked for.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ambrel {
namespace {

TEST(RandomBytes, FillsTheWholeBufferAfreshEachTime) {
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(randomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(randomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  // Each half holds some bytes that are not zero: both were written.
  EXPECT_GT(std::count_if(a.begin() + 2048, a.end(), [](unsigned char c) { return c != 0; }), 0);
  EXPECT_GT(std::count_if(a.begin(), a.begin() + 2048, [](unsigned char c) { return c != 0; }), 0);
  // With n 0 the loop isn't entered, so the null pointer is not used.
  EXPECT_TRUE(randomBytes(nullptr, 0).ok());
}

TEST(RandomBytes, ATestCanMakeTheNextCallsFail) {
  unsigned char byte = 0;
  // The counter is shared by the process; two failing calls bring it back to 0, so later tests
  // aren't touched.
  TEST_failRandomBytes(2);
  EXPECT_EQ(randomBytes(&byte, 1).message(), "none for this test");
  EXPECT_EQ(randomBytes(&byte, 1).message(), "none for this test");
  EXPECT_TRUE(randomBytes(&byte, 1).ok());
}

}  // namespace
}  // namespace ambrel
