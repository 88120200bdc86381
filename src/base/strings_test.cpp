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

TEST(Strings, LowerASCIIChangesOnlyASCIILetters) {
  EXPECT_EQ(lowerASCII("Wi-Fi 2 \xC3\x84Z"), "wi-fi 2 \xC3\x84z");
  EXPECT_EQ(lowerASCII('Q'), 'q');
  EXPECT_EQ(lowerASCII('['), '[');
}

TEST(Strings, JoinPathPutsOneSeparatorBetween) {
  struct Case {
    const char* dir;
    const char* want;
  };
  const Case cases[] = {
      {"/var/lib/ambrel", "/var/lib/ambrel/comms.json"},
      {"/var/lib/ambrel/", "/var/lib/ambrel/comms.json"},
      {"C:\\Users\\Ana\\Ambrel\\", "C:\\Users\\Ana\\Ambrel\\comms.json"},
      {"C:\\Users\\Ana\\Ambrel", "C:\\Users\\Ana\\Ambrel/comms.json"},
      {"", "comms.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, "comms.json"), c.want) << c.dir;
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
