#include "mediaserver/server_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "rtc/signal_text.h"

namespace ambrel {

ServerLog::ServerLog(std::string secret, std::function<void(std::string_view)> write,
                     std::function<Clock::time_point()> now)
    : secret_(std::move(secret)), write_(std::move(write)), now_(std::move(now)), filled_(now_()) {}

void ServerLog::defaultWrite(std::string_view text) { logLine(text); }

void ServerLog::line(std::string_view text) {
  if (haveLast_ && text == last_) {
    ++(lastDropped_ ? dropped_ : repeats_);
    return;
  }
  tellRepeats();
  last_ = std::string(text);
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
  emit(text);
}

void ServerLog::finish() {
  tellRepeats();
  tellDropped();
}

void ServerLog::emit(std::string_view text) {
  write_(std::string(kMark) + rtc::redactToken(std::string(text), secret_));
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
