// Interrupt and terminate signals for the no-tray mode.
#pragma once

#include "base/context.h"

namespace ambrel {

// Call first in main, before any thread starts, so that the signals reach
// waitForStopSignal and no other thread.
void holdStopSignals();
// Blocks until an interrupt (Ctrl+C, Ctrl+Break) or terminate signal (on
// Windows: the console's close, log-off and shutdown events) arrives.
void waitForStopSignal();
// The same until ctx ends: returns true when a signal arrived, false when
// ctx ended first. After holdStopSignals.
bool waitForStopSignal(const ContextPtr& ctx);
// Tells a pending Windows close/log-off/shutdown handler that the program
// has stopped, so it may let the system end the process. No-op elsewhere.
void stopSignalHandled();

}  // namespace ambrel
