// The standard log: one line per call on standard error, prefixed by the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Lines from several threads
// never interleave. A copy (the log file) may receive every line as well.
//
// A call is always one line, whatever its text holds: line ends and other
// characters that can't be seen are written as escapes (escapedText in
// base/strings.h), so that text from outside (a feed's label, a server's or
// ffmpeg's message) can't start a line that looks like one of the log's
// own; a line end at the very end is dropped. A text longer than
// kMaxLogText is cut short with a note of the bytes left out, so that no
// one line can push the rest out of the log file.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

// The most bytes of a line after its date and time, the note of what was
// left out included.
inline constexpr size_t kMaxLogText = 8 << 10;

void logLine(std::string_view text);

// text as logLine writes it after the date and time.
std::string logText(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// A second place for every log line, besides standard error.
class LogCopy {
 public:
  virtual ~LogCopy() = default;
  // Takes one whole line, date and time in front and "\n" at the end, the
  // same bytes as standard error got. Called under the log's lock, so lines
  // arrive one at a time and in order; it must not log itself. An error
  // ends the copy: the log says so once on standard error and goes on there
  // alone.
  virtual Error append(std::string_view line) = 0;
};

// Makes copy receive every later line; nullptr stops copying. The copy must
// live until it is replaced or has failed.
void setLogCopy(LogCopy* copy);

// The log line that tells that the copy failed with err.
std::string logCopyFailure(const Error& err);

}  // namespace ambrel
