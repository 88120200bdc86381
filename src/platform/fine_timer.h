// Short sleeps that end on time: a feed paces its packets 20 ms apart by
// sleeping up to a packet's length, which needs the system to wake a sleeping
// thread within a millisecond or two.
//
// Windows (fine_timer_win.cpp): the system timer ticks every 15.6 ms unless
// a program asks for a finer one, and a sleep ends on a tick; holding a
// FineTimer asks for 1 ms (timeBeginPeriod), which Windows 10 and later
// grant to this process alone, and gives it back when dropped.
// Linux (fine_timer_posix.cpp): sleeps are already that precise; nothing is
// asked.
#pragma once

namespace ambrel {

// Held for as long as short sleeps must end on time. Any thread; any number
// may be held at once.
class FineTimer {
 public:
  FineTimer();
  ~FineTimer();
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  bool held_ = false;
};

}  // namespace ambrel
