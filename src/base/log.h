// The standard log: one line per call on standard error, prefixed by the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Lines from several threads
// never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace ambrel {

void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ambrel
