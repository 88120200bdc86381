/*
 * Runs LogFile against real files in a temporary directory and compares what ends up in the two
 * log files. Each test makes its own LogDir, and most write fixed-width lines, so the append at
 * which a rotation falls can be worked out from the cap. Caps of 100 and 160 bytes keep that
 * arithmetic short; one test uses the real cap. Failures are provoked by putting a folder where a
 * file should go.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/system.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ambrel {
namespace {

namespace fs = std::filesystem;

// Line i as the log would write it: 32 bytes with its "\n".
std::string line(int i) {
  return fmt::format("2026/12/20 10:15:00 line {:05}\n", i);
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += line(i);
  return s;
}

// A fresh data directory, removed afterwards. (These tests also run under
// wine, without the test helpers' library.)
struct LogDir {
  static fs::path fresh() {
    std::mt19937_64 rng{std::random_device{}()};
    fs::path p;
    // create_directory returns false when the directory already exists, so a name in use leads to
    // another draw.
    do {
      p = fs::temp_directory_path() / ("ambrel-log-" + std::to_string(rng() % 100000000));
    } while (!fs::create_directory(p));
    return p;
  }
  ~LogDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  // Must stay the first member: the three below are built from it, and members are initialised in
  // the order they are declared.
  fs::path path = fresh();
  std::string dir = path.string();
  fs::path current = path / "ambrel.log";
  fs::path old = path / "ambrel.log.1";

  std::string read(const fs::path& p) const {
    auto r = readFile(p.string());
    // "(none)" tells a file that can't be read from one that is empty.
    return r.ok() ? r.value() : "(none)";
  }
};

TEST(LogFile, RenamesTheFullFileAndStartsANewOne) {
  struct Case {
    const char* name;
    int written;      // lines appended, 32 bytes each, with a cap of 100
    std::string now;  // then in ambrel.log
    std::string old;  // and in ambrel.log.1
  };
  const Case cases[] = {
      {"under the cap", 3, lines(1, 3), "(none)"},
      {"one line past it", 4, lines(4, 4), lines(1, 3)},
      {"twice round", 9, lines(7, 9), lines(4, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogDir d;
    LogFile log(d.dir, 100);
    ASSERT_TRUE(log.open().ok());
    for (int i = 1; i <= c.written; ++i) ASSERT_TRUE(log.append(line(i)).ok());
    EXPECT_EQ(d.read(d.current), c.now);
    EXPECT_EQ(d.read(d.old), c.old);
  }
}

TEST(LogFile, GoesOnAfterWhatAnEarlierRunLeft) {
  LogDir d;
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // open() reads the size.
  std::ofstream(d.current, std::ios::binary) << lines(1, 2);
#ifndef _WIN32
  ::chmod(d.current.c_str(), 0644);
#endif
  LogFile log(d.dir, 100);
  ASSERT_TRUE(log.open().ok());
  // The 62 bytes found at opening count toward the cap: this line brings the file to 93, and the
  // next one would bring it to 124.
  ASSERT_TRUE(log.append(line(3)).ok());
  ASSERT_TRUE(log.append(line(4)).ok());  // 128 bytes would pass the cap
  EXPECT_EQ(d.read(d.old), lines(1, 3));
  EXPECT_EQ(d.read(d.current), line(4));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(d.current.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(LogFile, TheRealCapHoldsAfterThreeMebibytes) {
  LogDir d;
  LogFile log(d.dir);
  ASSERT_TRUE(log.open().ok());
  // 20 bytes of date and time, 7 digits, a space, 99 of filler and the "\n" make 128.
  const std::string filler(99, 'x');
  const int count = 3 * (1 << 20) / 128 + 1;  // 128-byte lines, a bit over 3 MiB
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(log.append(fmt::format("2026/12/20 10:15:00 {:07} {}\n", i, filler)).ok());
  }
  const auto now = fs::file_size(d.current), old = fs::file_size(d.old);
  RecordProperty("ambrel.log", std::to_string(now));
  RecordProperty("ambrel.log.1", std::to_string(old));
  // The cap is 8192 of these lines, and a line that lands exactly on it still fits. The 24577
  // lines therefore fill three files to the last byte, and the final line starts a fourth.
  EXPECT_LE(now, kLogFileCap);
  EXPECT_LE(old, kLogFileCap);
  EXPECT_GT(old, kLogFileCap - 128);
  // A remainder would mean that a line had been cut or lost in part.
  EXPECT_EQ((now + old) % 128, 0u);
  // Reads the first 28 bytes of the last line, up to the space before the filler, to show that the
  // newest line is in the current file.
  EXPECT_EQ(d.read(d.current).substr(d.read(d.current).size() - 128, 28),
            fmt::format("2026/12/20 10:15:00 {:07} ", count - 1));
}

TEST(LogFile, AFileThatCannotBeOpenedIsAnError) {
  LogDir d;
  fs::create_directory(d.current);  // a folder where the file should be
  LogFile log(d.dir, 100);
  Error err = log.open();
  ASSERT_FALSE(err.ok());
  // rfind with position 0 matches only at the start; the system's words after the prefix differ by
  // platform.
  EXPECT_EQ(err.message().rfind("open " + log.path() + ": ", 0), 0u) << err.message();
  // The failed open left no file behind, so append returns an error instead of writing.
  EXPECT_FALSE(log.append(line(1)).ok());
}

TEST(LogFile, WithoutItTheLogGoesOnOnStandardErrorAndSaysSoOnce) {
  LogDir d;
  fs::create_directory(d.current);
  testing::internal::CaptureStderr();
  LogFile& log = startLogFile(d.dir);
  logLine("still logged");
  const std::string err = testing::internal::GetCapturedStderr();
  setLogCopy(nullptr);
  EXPECT_NE(err.find(" the log file can't be written: open " + log.path() + ": "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; logging to standard error only\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" still logged\n")) << err;
  // One line for the failure and one for the message: the file was never made the log's copy, so
  // the failure isn't reported again.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST(LogFile, ARenameThatFailsIsTriedAgainLater) {
  LogDir d;
  // A folder with something in it can't be replaced by a file.
  fs::create_directories(d.old / "held");
  LogFile log(d.dir, 160);
  ASSERT_TRUE(log.open().ok());
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(log.append(line(i)).ok());
  EXPECT_EQ(d.read(d.current), lines(1, 8));  // past the cap, but nothing lost

  fs::remove_all(d.old);
  // The limit now stands at 248 + 10 = 258 and this line would make 279, so the rename is tried
  // again and succeeds.
  ASSERT_TRUE(log.append(line(9)).ok());
  EXPECT_EQ(d.read(d.old), lines(1, 8));
  EXPECT_EQ(d.read(d.current), line(9));
}

TEST(LogFile, TailGivesTheLastLinesAcrossBothFiles) {
  struct Case {
    const char* name;
    std::string old, now;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"no files", "", "", 5, ""},
      {"enough in the current file", lines(1, 4), lines(5, 9), 3, lines(7, 9)},
      {"some from the older file", lines(1, 4), lines(5, 6), 3, lines(4, 6)},
      {"fewer than asked", lines(1, 2), lines(3, 3), 9, lines(1, 3)},
      {"a last line without its end", "", "a\nb\nc", 2, "b\nc"},
      {"an older file without its end", "a\nb", "c\n", 2, "b\nc\n"},
      {"empty lines count", "", "\n\n\nx\n", 3, "\n\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogDir d;
    // An empty string means that the file is not created at all.
    if (!c.old.empty()) std::ofstream(d.old, std::ios::binary) << c.old;
    if (!c.now.empty()) std::ofstream(d.current, std::ios::binary) << c.now;
    // tail reads both files by path, so it works without open().
    EXPECT_EQ(LogFile(d.dir).tail(c.n), c.want);
  }
}

}  // namespace
}  // namespace ambrel
