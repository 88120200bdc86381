// The log file: every log line also kept in "ambrel.log" in the data
// directory, for a computer where standard error goes nowhere (a windowed
// program on Windows), so that there is something to send when asking for
// help. When a line would take the file past its cap, the file is renamed
// "ambrel.log.1" (replacing an older one) and a new one is started: the two
// together hold at most about twice the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace ambrel {

// The name of the log file in the data directory.
inline constexpr std::string_view kLogFileName = "ambrel.log";
// The size at which the log file starts afresh.
inline constexpr uint64_t kLogFileCap = 1 << 20;

// One file open for appending, created with mode 0600 when missing and
// never inherited by a child. The platform's own handle stays open with
// every sharing allowed, so the file can be read, and renamed, while it is
// written. One implementation per platform (log_file_posix.cpp,
// log_file_win.cpp).
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path);
  virtual ~AppendFile() = default;
  // Writes all of data at the end of the file.
  virtual Error write(std::string_view data) = 0;
  // The bytes in the file: as found when opened plus those written since.
  virtual uint64_t size() const = 0;
};

class LogFile final : public LogCopy {
 public:
  // dir: the data directory. Nothing is opened yet.
  explicit LogFile(const std::string& dir, uint64_t cap = kLogFileCap);

  // Opens the file for appending (created if missing).
  Error open() EXCLUDES(mu_);

  // One whole line, at the end of the file; rotates first when the line
  // would take a non-empty file past the cap. A rename that fails (another
  // program holding the old file) is tried again after another sixteenth
  // of the cap; an error to open or write the file is returned.
  Error append(std::string_view line) override EXCLUDES(mu_);

  // The last n lines of the log, oldest first: those of ambrel.log, with
  // the end of ambrel.log.1 before them when ambrel.log holds fewer.
  std::string tail(size_t n) const EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;  // ambrel.log
  const std::string old_;   // ambrel.log.1
  const uint64_t cap_;
  mutable Mutex mu_;
  std::unique_ptr<AppendFile> file_ GUARDED_BY(mu_);  // null before open or after a failure
  uint64_t nextTry_ GUARDED_BY(mu_) = 0;              // the size at which to rotate
};

// Starts the program's log file in dir: opens it and makes it the log's
// copy. When it can't be opened, logs why and the log stays on standard
// error alone. The returned file lives as long as the program.
LogFile& startLogFile(const std::string& dir);

}  // namespace ambrel
