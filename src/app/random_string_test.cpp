// Random credentials: no files, so these run under wine too.
#include <gtest/gtest.h>

#include <string>

#include "app/store.h"

namespace ambrel {
namespace {

bool credentialChars(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(RandomString, LengthsAndAlphabet) {
  EXPECT_EQ(randomString(9).size(), 12u);
  EXPECT_EQ(randomString(32).size(), 43u);
  for (int i = 0; i < 50; i++) {
    std::string s = randomString(32);
    EXPECT_TRUE(credentialChars(s)) << s;
  }
  EXPECT_NE(randomString(32), randomString(32));
}

}  // namespace
}  // namespace ambrel
