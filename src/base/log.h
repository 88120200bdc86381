// The standard log: one line per call on standard error, prefixed by the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Lines from several threads
// never interleave. A copy (the log file) may receive every line as well.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

void logLine(std::string_view text);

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
