#include "base/strings.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(Strings, EqualFoldFoldsOnlyASCIILetters) {
  EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("Expect", "Expects"));
  EXPECT_FALSE(equalFold("\xC3\x84", "\xC3\xA4"));  // A and a with umlaut stay apart
  EXPECT_FALSE(equalFold("[", "{"));
}

TEST(Strings, TrimTakesASCIIWhiteSpaceOffBothEnds) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
}

TEST(Strings, Base64URLWithAndWithoutPadding) {
  struct Case {
    std::string in, padded, bare;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64URL(c.in, true), c.padded) << c.in;
    EXPECT_EQ(base64URL(c.in, false), c.bare) << c.in;
  }
}

}  // namespace
}  // namespace ambrel
