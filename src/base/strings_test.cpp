/*
 * Checks the text helpers mostly through tables of inputs and wanted results, written as bytes
 * where the encoding matters. Many cases sit right at a limit: the character after 'Z', a max one
 * byte too small, a sequence cut in the middle. The escaping tests also check the count of bytes
 * taken, which logText relies on for its note.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(Strings, EqualFoldFoldsOnlyASCIILetters) {
  EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("Expect", "Expects"));
  // The second bytes differ by 0x20, just as ASCII letters of two cases do, so folding by that bit
  // alone would wrongly make them equal.
  EXPECT_FALSE(equalFold("\xC3\x84", "\xC3\xA4"));  // A and a with umlaut stay apart
  EXPECT_FALSE(equalFold("[", "{"));
}

TEST(Strings, LowerASCIIChangesOnlyASCIILetters) {
  EXPECT_EQ(lowerASCII("Wi-Fi 2 \xC3\x84Z"), "wi-fi 2 \xC3\x84z");
  EXPECT_EQ(lowerASCII('Q'), 'q');
  // '[' comes right after 'Z', so this catches a range that reaches one too far.
  EXPECT_EQ(lowerASCII('['), '[');
}

TEST(Strings, JoinPathPutsOneSeparatorBetween) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // A backslash at the end counts as a separator, but the one that is added is "/", even after a
  // Windows path.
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
  // The no-break space is the bytes C2 A0, neither of which is ASCII white space; taking off one
  // of them would break the character.
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
  EXPECT_EQ(trimEnd(" \ta b\r\n\v\f "), " \ta b");
  EXPECT_EQ(trimEnd(" \t\r\n"), "");
}

TEST(Strings, Base64URLWithAndWithoutPadding) {
  struct Case {
    // The last input splits into the values 62, 63, 62, 63, the two letters in which the URL-safe
    // alphabet differs from the plain one.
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

TEST(Strings, QuotedTextShowsANameExactly) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The text with a NUL is given its length, 9, or it would end at the NUL. "no\xc2\xa0" and
  // "break" are separate literals because the 'b' would otherwise be read as a further hex digit.
  // In the last case two bytes of a three-byte character are left, and each is escaped by itself.
  const Case cases[] = {
      {"Dante Virtual Soundcard (x64)", "\"Dante Virtual Soundcard (x64)\""},
      {"", "\"\""},
      {"Mic \"Front\"", "\"Mic \\\"Front\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnew\nline\r", "\"tab\\tnew\\nline\\r\""},
      {"esc\x1b del\x7f nul", "\"esc\\x1b del\\x7f nul\""},
      {std::string("zero\0byte", 9), "\"zero\\x00byte\""},
      {"Mikrofon (Großraum) 麦克风", "\"Mikrofon (Großraum) 麦克风\""},
      {"no\xc2\xa0"
       "break",
       "\"no\\u00a0break\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"cut \xe2\x82", "\"cut \\xe2\\x82\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quotedText(c.text), c.want);
  }
}

TEST(Strings, EscapedTextKeepsTheTextOnOneLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Pulpit\n2026/12/18 03:00:00 FORGED: unpaired by the user",
       "Pulpit\\n2026/12/18 03:00:00 FORGED: unpaired by the user"},
      {"crlf\r\n", "crlf\\r\\n"},
      // Tabs, quotes and backslashes stay as they are.
      {"WARN\tlivekit\t\"Mic\" C:\\Ambrel", "WARN\tlivekit\t\"Mic\" C:\\Ambrel"},
      {"esc\x1b[2J del\x7f nul" + std::string(1, '\0') + "bell\a",
       "esc\\x1b[2J del\\x7f nul\\x00bell\\a"},
      {"next line \xc2\x85 line separator \xe2\x80\xa8 right to left \xe2\x80\xae",
       "next line \\u0085 line separator \\u2028 right to left \\u202e"},
      {"tag \xf3\xa0\x80\x81 note \xf0\x9f\x8e\xb5", "tag \\U000e0001 note \xf0\x9f\x8e\xb5"},
      {"Mikrofon (Großraum) 麦克风", "Mikrofon (Großraum) 麦克风"},
      {"bad \xff byte, cut \xe2\x82", "bad \\xff byte, cut \\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    size_t taken = 0;
    EXPECT_EQ(escapedText(c.text, SIZE_MAX, &taken), c.want);
    // taken counts bytes of the source, not of the longer escaped text, so it equals the size
    // whenever nothing was cut.
    EXPECT_EQ(taken, c.text.size());
  }
}

TEST(Strings, EscapedTextTakesWholeCharactersThatFit) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
    size_t taken;
  };
  // With max 5, "ab", the two bytes of the escape and "c" fill the room, which takes 4 bytes of
  // text. In "x\xff" the escape needs four bytes after the "x", one more than max 4 leaves.
  const Case cases[] = {
      {"ab\ncd", 5, "ab\\nc", 4},
      {"ab\ncd", 4, "ab\\n", 3},
      {"ab\ncd", 3, "ab", 2},  // never half an escape
      {"麦克风", 7, "麦克", 6},   // nor half a character
      {"x\xff", 4, "x", 1},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Starts at a value no case expects, so that the empty text shows that 0 is really written.
    size_t taken = 99;
    EXPECT_EQ(escapedText(c.text, c.max, &taken), c.want);
    EXPECT_EQ(taken, c.taken);
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Strings, ShortenedTextTellsWhatItLeftOut) {
  struct Case {
    std::string text;
    size_t max, leftOut;
    std::string want;
  };
  const std::string hundred(100, 'x');
  // The 900 bytes dropped earlier lengthen the note: it is sized for 1000, takes 22 and leaves 28,
  // and 72 + 900 makes 972. With 13 times é, 26 bytes, the note takes 20 of 25 and leaves 5; byte
  // 5 is the second half of a character, so 4 are kept and 22 counted.
  const Case cases[] = {
      {"fits", 4, 0, "fits"},
      {hundred, 100, 0, hundred},
      {hundred, 50, 0, std::string(29, 'x') + " [71 bytes left out]"},
      // Bytes dropped earlier count too, even when the rest fits.
      {"short", 50, 7, "short [7 bytes left out]"},
      {hundred, 50, 900, std::string(28, 'x') + " [972 bytes left out]"},
      {"short", 50, 1, "short [1 byte left out]"},
      // Cut between characters: é is two bytes.
      {std::string(29, 'a') + repeat("\xc3\xa9", 20), 50, 0,
       std::string(29, 'a') + " [40 bytes left out]"},
      {repeat("\xc3\xa9", 13), 25, 0, "\xc3\xa9\xc3\xa9 [22 bytes left out]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortenedText(c.text, c.max, c.leftOut), c.want);
  }
}

TEST(Strings, DurationTexts) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::steady_clock::duration limit;
    std::string described, seconds;
  };
  // 1500 ms is no whole number of seconds, so describeLimit stays with milliseconds, while
  // secondsText writes a fraction.
  const Case cases[] = {
      {300ms, "300 ms", "0.3"},
      {1s, "1 second", "1"},
      {1500ms, "1500 ms", "1.5"},
      {10s, "10 seconds", "10"},
      {15s, "15 seconds", "15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeLimit(c.limit), c.described) << c.described;
    EXPECT_EQ(secondsText(c.limit), c.seconds) << c.described;
  }
}

}  // namespace
}  // namespace ambrel
