#include "mediaserver/server_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/strings.h"
#include "base/token.h"

namespace ambrel {

namespace {

// text without the server's own date and time in front (such as
// "2026-12-15T22:14:50.896Z" and a tab): the log has its own, and lines that
// differ only there are repeats.
std::string_view withoutStamp(std::string_view text) {
  size_t end = text.find_first_of(" \t");
  if (end < 10 || end > 40 || !std::isdigit(static_cast<unsigned char>(text[0]))) return text;
  std::string_view stamp = text.substr(0, end);
  if (stamp.find(':') == std::string_view::npos) return text;
  for (char c : stamp) {
    bool timeChar = std::isdigit(static_cast<unsigned char>(c)) ||
                    std::string_view("-T:.Z+").find(c) != std::string_view::npos;
    if (!timeChar) return text;
  }
  text.remove_prefix(end);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

ServerLog::ServerLog(std::string secret, std::function<void(std::string_view)> write,
                     std::function<Clock::time_point()> now)
    : secret_(std::move(secret)), write_(std::move(write)), now_(std::move(now)), filled_(now_()) {}

void ServerLog::defaultWrite(std::string_view text) { logLine(text); }

void ServerLog::line(std::string_view text, size_t leftOut) {
  text = withoutStamp(text);
  if (haveLast_ && text == last_ && leftOut == lastLeftOut_) {
    ++(lastDropped_ ? dropped_ : repeats_);
    return;
  }
  tellRepeats();
  last_ = std::string(text);
  lastLeftOut_ = leftOut;
  haveLast_ = true;

  Clock::time_point t = now_();
  allowance_ = std::min(kBurst, allowance_ + std::chrono::duration<double>(t - filled_).count() *
                                                 kPerSecond);
  filled_ = t;
  lastDropped_ = allowance_ < 1;
  if (lastDropped_) {
    ++dropped_;
    return;
  }
  allowance_ -= 1;
  tellDropped();
  emit(text, leftOut);
}

void ServerLog::finish() {
  tellRepeats();
  tellDropped();
}

std::string ServerLog::lastLine() const {
  return haveLast_ ? masked(last_, lastLeftOut_) : std::string();
}

std::string ServerLog::masked(std::string_view text, size_t leftOut) const {
  // Masked whole first: a cut could split a secret and leave a part of it
  // that no longer looks like one.
  return shortenedText(redactToken(std::string(text), secret_), kMaxText, leftOut);
}

void ServerLog::emit(std::string_view text, size_t leftOut) {
  write_(std::string(kMark) + masked(text, leftOut));
}

void ServerLog::tellRepeats() {
  if (repeats_ == 0) return;
  emit(fmt::format("last line repeated {} time{}", repeats_, repeats_ == 1 ? "" : "s"));
  repeats_ = 0;
}

void ServerLog::tellDropped() {
  if (dropped_ == 0) return;
  emit(fmt::format("{} line{} left out", dropped_, dropped_ == 1 ? "" : "s"));
  dropped_ = 0;
}

}  // namespace ambrel
