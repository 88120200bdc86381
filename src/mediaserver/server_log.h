// The media server's own lines in Ambrel's log: each marked with the
// server's name, without secrets, and held back when they come in a storm,
// so that a server repeating itself can't push Ambrel's own lines out of
// the log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace ambrel {

class ServerLog {
 public:
  // The mark in front of every line.
  static constexpr std::string_view kMark = "livekit-server: ";
  // Lines written in a burst, and how many more each second allows after
  // it; lines beyond are counted, not written.
  static constexpr double kBurst = 20;
  static constexpr double kPerSecond = 1;
  // The most bytes of a line in the log, the mark not counted: a longer
  // line is cut after its secrets are masked, with a note of the bytes left
  // out.
  static constexpr size_t kMaxText = 4096;

  // secret: text never to write (the API secret), masked like any access
  // token. write takes each line (the log, in the program); now tells the
  // time (replaceable in tests).
  explicit ServerLog(std::string secret,
                     std::function<void(std::string_view)> write = defaultWrite,
                     std::function<Clock::time_point()> now = Clock::now);

  // One line from the server, its own date and time in front dropped;
  // leftOut: the bytes of the line already dropped past text (see
  // StderrLines in platform/process.h). A line the same as the one before
  // (but for that time) is only counted; the count is told ("last line
  // repeated N times") before the next different line. Lines past the rate
  // are counted and told ("N lines left out") before the next line written.
  // One thread at a time.
  void line(std::string_view text, size_t leftOut = 0);
  // Tells what is still counted; call when the server has ended.
  void finish();
  // The last line the server wrote, masked as in the log, or "". Read it
  // once the server has ended.
  std::string lastLine() const;

 private:
  static void defaultWrite(std::string_view text);
  // text masked, then cut to kMaxText.
  std::string masked(std::string_view text, size_t leftOut) const;
  void emit(std::string_view text, size_t leftOut = 0);
  void tellRepeats();
  void tellDropped();

  const std::string secret_;
  const std::function<void(std::string_view)> write_;
  const std::function<Clock::time_point()> now_;
  std::string last_;          // the last line taken, as it came
  size_t lastLeftOut_ = 0;    // and the bytes dropped past it
  bool haveLast_ = false;     // whether last_ holds one
  bool lastDropped_ = false;  // whether last_ was left out
  int repeats_ = 0;           // of last_ written, not yet told
  int dropped_ = 0;           // lines left out, not yet told
  double allowance_ = kBurst;  // lines that may be written now
  Clock::time_point filled_;   // when allowance_ was last topped up
};

}  // namespace ambrel
