/*
 * Checks that errors are spelled one way on each platform. On POSIX some texts are compared word
 * for word; on Windows the expected text is itself built with osErrorText, or only its first and
 * last letters are checked.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ambrel {
namespace {

// The words start in lower case and end without a full stop or line break.
void expectOneSpelling(const std::string& words) {
  // Stops this helper before it reads the first and last character of an empty string; the calling
  // test goes on.
  ASSERT_FALSE(words.empty());
  EXPECT_FALSE(words[0] >= 'A' && words[0] <= 'Z') << words;
  EXPECT_NE(words.back(), '.') << words;
  EXPECT_NE(words.back(), '\n') << words;
}

TEST(OSError, PutsWhatFailedBeforeTheSystemsWords) {
  Error err = osError("open /x/comms.json", ENOENT);
#ifdef _WIN32
  // Windows reads the number as a system error code, not as an errno value, so the POSIX words
  // can't be expected here.
  EXPECT_EQ(err.message(), "open /x/comms.json: " + osErrorText(ENOENT));
#else
  EXPECT_EQ(err.message(), "open /x/comms.json: no such file or directory");
#endif
}

TEST(OSError, SpellsEveryCodeTheSameWay) {
#ifdef _WIN32
  for (int code : {static_cast<int>(ERROR_FILE_NOT_FOUND), static_cast<int>(ERROR_ACCESS_DENIED),
                   static_cast<int>(ERROR_DIRECTORY)}) {
    expectOneSpelling(osErrorText(code));
  }
#else
  for (int code : {ENOENT, EACCES, EADDRINUSE, ENOTDIR}) expectOneSpelling(osErrorText(code));
  EXPECT_EQ(osErrorText(EACCES), "permission denied");
#endif
}

TEST(OSError, LibraryCodesOfTheSystemAreSpelledAsItsOwn) {
#ifdef _WIN32
  const int code = static_cast<int>(ERROR_ACCESS_DENIED);
#else
  const int code = EMFILE;
#endif
  // The system category leads to the int overload, so both sides must agree to the letter.
  EXPECT_EQ(osErrorText(std::error_code(code, std::system_category())), osErrorText(code));
  // A library's own error keeps its words, with the same first letter.
  expectOneSpelling(osErrorText(std::make_error_code(std::errc::too_many_files_open)));
}

TEST(OSError, LastOSErrorReadsTheLastFailure) {
#ifdef _WIN32
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastOSError("rename").message(),
            "rename: " + osErrorText(static_cast<int>(ERROR_ACCESS_DENIED)));
#else
  // Nothing may come between this and the call that could change errno.
  errno = ENOTDIR;
  EXPECT_EQ(lastOSError("mkdir /x").message(), "mkdir /x: not a directory");
#endif
}

}  // namespace
}  // namespace ambrel
