/*
 * Turns a text into one escaped line with the date in front and writes it to standard error, then
 * to the copy if one is set. The caller's text is escaped and stamped before logMu is taken. The
 * lock covers both writes, so both places get the lines in the same order.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "base/mutex.h"
#include "base/strings.h"

namespace ambrel {

namespace {

Mutex logMu;
LogCopy* logCopy GUARDED_BY(logMu) = nullptr;

// text as a whole line: the local date and time in front, "\n" at the end.
std::string stamped(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(logText(text));
  line.push_back('\n');
  return line;
}

void toStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string logText(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  size_t taken = 0;
  std::string out = escapedText(text, kMaxLogText, &taken);
  if (taken == text.size()) return out;
  // Too long: cut further, to leave room for the note.
  out = escapedText(text, kMaxLogText - leftOutNote(text.size()).size(), &taken);
  // The room was reckoned for a note of text.size(), which is no shorter than this one, so the sum
  // stays within kMaxLogText.
  return out + leftOutNote(text.size() - taken);
}

void logLine(std::string_view text) {
  std::string line = stamped(text);
  MutexLock lock(logMu);
  toStderr(line);
  if (logCopy == nullptr) return;
  if (Error err = logCopy->append(line); !err.ok()) {
    // logMu is held here, so the notice goes out through toStderr: logLine would lock it a second
    // time.
    logCopy = nullptr;
    toStderr(stamped(logCopyFailure(err)));
  }
}

std::string logCopyFailure(const Error& err) {
  return "the log file can't be written: " + err.message() + "; logging to standard error only";
}

void setLogCopy(LogCopy* copy) {
  MutexLock lock(logMu);
  logCopy = copy;
}

}  // namespace ambrel
