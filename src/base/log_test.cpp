/*
 * Checks what a log call writes by catching standard error with a FakeCopy set beside it, then
 * comparing the two. The copy is one pointer for the whole process, so a test that sets it clears
 * it again before its FakeCopy goes out of scope. The cap is tested on logText alone, which needs
 * neither.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace ambrel {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Keeps what it is given; fails from the failAt-th line on.
class FakeCopy : public LogCopy {
 public:
  explicit FakeCopy(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  Error append(std::string_view line) override {
    // calls counts refused lines too and is raised before the test: with failAt 1 the first line
    // is kept (1 > 1 is false) and the second is refused (2 > 1).
    if (++calls > failAt_) return Error("write /data/ambrel.log: no space left on device");
    lines.emplace_back(line);
    return {};
  }
  size_t calls = 0;
  std::vector<std::string> lines;

 private:
  size_t failAt_;
};

TEST(Log, TheCopyGetsTheSameLinesAsStandardError) {
  FakeCopy copy;
  setLogCopy(&copy);
  testing::internal::CaptureStderr();
  logf("audio server on ws://{}:{}", "192.168.1.20", 7880);
  logLine("feed Choir: ends in its own newline\n");
  setLogCopy(nullptr);
  logLine("after the copy was taken away");
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(copy.lines.size(), 2u);
  // Only the start is compared, since standard error holds a third line that the copy must not
  // have got.
  EXPECT_TRUE(err.starts_with(copy.lines[0] + copy.lines[1])) << err;
  EXPECT_TRUE(err.ends_with(" after the copy was taken away\n")) << err;
  // regex_match must cover the whole line, so anything before the date or after the "\n" fails the
  // test.
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d audio server on ws://[\d.]+:7880\n)");
  EXPECT_TRUE(std::regex_match(copy.lines[0], stamped)) << copy.lines[0];
  EXPECT_TRUE(copy.lines[1].ends_with(" feed Choir: ends in its own newline\n")) << copy.lines[1];
}

TEST(Log, ACopyThatFailsIsDroppedAndTheLogSaysSoOnce) {
  FakeCopy copy(1);
  setLogCopy(&copy);
  testing::internal::CaptureStderr();
  logLine("one");
  logLine("two");
  logLine("three");
  const std::string err = testing::internal::GetCapturedStderr();
  setLogCopy(nullptr);

  EXPECT_EQ(copy.calls, 2u);  // the failed line, then never again
  ASSERT_EQ(copy.lines.size(), 1u);
  EXPECT_TRUE(copy.lines[0].ends_with(" one\n"));
  std::vector<std::string> lines;
  // The date and time take 20 bytes: 10 for the date, 8 for the time and a space after each.
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err.substr(at + 20, nl - at - 20));  // after the date and time
  // "two" stands before the notice because standard error gets a line before the copy can refuse
  // it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "one", "two",
                       "the log file can't be written: write /data/ambrel.log: no space left on "
                       "device; logging to standard error only",
                       "three"}));
}

TEST(Log, EveryCallIsOneLineWhateverItsTextHolds) {
  FakeCopy copy;
  setLogCopy(&copy);
  testing::internal::CaptureStderr();
  // Written as it is, this label would begin a second line with a date of its own.
  const std::string label = "Pulpit\n2026/12/18 03:00:00 FORGED: unpaired by the user";
  logf("feed {}: {}", label, "choose the Dante Virtual Soundcard in Vadod settings");
  // The "\r\n" in the middle must come out as escapes, while the "\n" at the very end is dropped.
  logf("feed {}: {}", "Choir\r", "[dshow @ 0x1] Could not find audio\r\nError opening input\n");
  const std::string err = testing::internal::GetCapturedStderr();
  setLogCopy(nullptr);

  ASSERT_EQ(copy.lines.size(), 2u);
  EXPECT_EQ(err, copy.lines[0] + copy.lines[1]);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(copy.lines[0].substr(20),
            "feed Pulpit\\n2026/12/18 03:00:00 FORGED: unpaired by the user: choose the Dante "
            "Virtual Soundcard in Vadod settings\n");
  EXPECT_EQ(copy.lines[1].substr(20),
            "feed Choir\\r: [dshow @ 0x1] Could not find audio\\r\\nError opening input\n");
}

TEST(Log, ALineIsCutAtItsCap) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string most(kMaxLogText, 'x');
  const std::string label(3 << 20, 'L');
  // The cut leaves room for a note of the whole length. For 8193 bytes, " [8193 bytes left out]"
  // takes 22, so 8170 are kept and 23 left out. The 3 MiB label makes a text of 3145738 bytes and
  // a note of 25, so 8167 are kept, "feed " among them. For the escapes, 8170 / 4 gives 2042 whole
  // ones, and 8192 - 2042 = 6150 are left out.
  const Case cases[] = {
      {"the most that fits", most, most},
      {"its own line end dropped", most + "\n", most},
      {"one byte more", most + "y", most.substr(0, kMaxLogText - 22) + " [23 bytes left out]"},
      {"a label of 3 MiB", "feed " + label + ": EOF",
       "feed " + label.substr(0, kMaxLogText - 30) + " [3137571 bytes left out]"},
      // The cap counts the escapes: each \x01 takes four bytes.
      {"escapes", std::string(kMaxLogText, '\x01'),
       repeat("\\x01", (kMaxLogText - 22) / 4) + " [6150 bytes left out]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = logText(c.text);
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxLogText);
  }
}

// EXPECT_DEATH runs the statement in a child process and searches its standard error, so the test
// passes only if the line got out before the process ended.
TEST(LogDeathTest, AskingAnErrorForItsValueIsLoggedBeforeTheEnd) {
  Result<int> r = Error("open /data/comms.json: no such file or directory");
  EXPECT_DEATH((void)r.value(),
               // Windows' GoogleTest knows no brackets: a dot for each digit.
               "..:..:.. a Result's value was asked for, but it holds the "
               "error: open /data/comms.json: no such file or directory");
}

}  // namespace
}  // namespace ambrel
