// When to send each packet of a feed, so that they leave evenly, one
// packet's length apart, as the phones' jitter buffers would have them.
// ffmpeg hands the packets over unevenly (its input comes in blocks that are
// not a packet long: two packets at once now and then), and a phone's jitter
// buffer grows to cover the unevenness it sees.
#pragma once

#include <chrono>

#include "base/context.h"

namespace ambrel {

// The pacer looks back over this many packets to hold none longer than
// needed: see SendPacer::due.
inline constexpr int kPaceWindow = 25;

// The packets' own clock. Belongs to one feed's thread.
class SendPacer {
 public:
  // When to send a packet that came at now and lasts duration: one packet's
  // length after the one before, or now when it comes later than that (the
  // clock then starts again from it); never before now. So that a backlog
  // drains and the clock follows the input's when the input runs fast, the
  // clock moves earlier, at the end of each kPaceWindow packets, by the
  // least any of them was held.
  Clock::time_point due(Clock::time_point now, std::chrono::nanoseconds duration);

 private:
  bool started_ = false;
  Clock::time_point next_{};
  int counted_ = 0;
  Clock::duration least_ = Clock::duration::max();
};

}  // namespace ambrel
