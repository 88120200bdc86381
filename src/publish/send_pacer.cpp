#include "publish/send_pacer.h"

#include <algorithm>

namespace ambrel {

Clock::time_point SendPacer::due(Clock::time_point now, std::chrono::nanoseconds duration) {
  Clock::time_point at = started_ && next_ > now ? next_ : now;
  started_ = true;
  least_ = std::min(least_, at - now);
  if (++counted_ == kPaceWindow) {
    // Every packet of the window was held at least this much more than it
    // needed; this one too, so it still leaves no earlier than now.
    at -= least_;
    counted_ = 0;
    least_ = Clock::duration::max();
  }
  next_ = at + duration;
  return at;
}

}  // namespace ambrel
