#include "platform/log_file.h"

#include <utility>

#include "base/strings.h"
#include "platform/system.h"

namespace ambrel {

namespace {

// Where the last n lines of text begin, and how many lines that is (fewer
// when text holds fewer). A last line without its "\n" counts as one.
std::pair<size_t, size_t> lastLines(std::string_view text, size_t n) {
  size_t start = text.size();
  size_t count = 0;
  while (count < n && start > 0) {
    // start is where a line begins (or the end): look for the one before.
    size_t nl = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
    start = nl == std::string_view::npos ? 0 : nl + 1;
    ++count;
  }
  return {start, count};
}

}  // namespace

LogFile::LogFile(const std::string& dir, uint64_t cap)
    : path_(joinPath(dir, kLogFileName)), old_(path_ + ".1"), cap_(cap) {}

Error LogFile::open() {
  auto opened = AppendFile::OpenAppendFile(path_);
  if (!opened.ok()) return opened.error();
  MutexLock lock(mu_);
  file_ = std::move(opened.value());
  nextTry_ = cap_;
  return {};
}

Error LogFile::append(std::string_view line) {
  MutexLock lock(mu_);
  if (!file_) return Error("open " + path_ + ": the file is not open");
  uint64_t size = file_->size();
  if (size > 0 && size + line.size() > nextTry_) {
    if (renameReplace(path_, old_).ok()) {
      // The open handle went along to ambrel.log.1; a new file takes over.
      file_.reset();
      auto opened = AppendFile::OpenAppendFile(path_);
      if (!opened.ok()) return opened.error();
      file_ = std::move(opened.value());
      nextTry_ = cap_;
    } else {
      nextTry_ = size + line.size() + cap_ / 16;
    }
  }
  return file_->write(line);
}

std::string LogFile::tail(size_t n) const {
  MutexLock lock(mu_);
  auto current = readFile(path_);
  std::string now = current.ok() ? std::move(current.value()) : std::string();
  auto [from, count] = lastLines(now, n);
  std::string out;
  if (count < n) {
    auto older = readFile(old_);
    if (older.ok()) {
      std::string_view text = older.value();
      out.append(text.substr(lastLines(text, n - count).first));
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
    }
  }
  out.append(now, from);
  return out;
}

LogFile& startLogFile(const std::string& dir) {
  auto* file = new LogFile(dir);
  if (Error err = file->open(); !err.ok()) {
    logLine(logCopyFailure(err));
  } else {
    setLogCopy(file);
  }
  return *file;
}

}  // namespace ambrel
