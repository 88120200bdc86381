// Interrupt and terminate signals for the no-tray mode.
#pragma once

namespace ambrel {

// Call first in main, before any thread starts, so that the signals reach
// waitForStopSignal and no other thread.
void holdStopSignals();
// Blocks until an interrupt (Ctrl+C, Ctrl+Break) or terminate signal (on
// Windows: the console's close, log-off and shutdown events) arrives.
void waitForStopSignal();
// Tells a pending Windows close/log-off/shutdown handler that the program
// has stopped, so it may let the system end the process. No-op elsewhere.
void stopSignalHandled();

}  // namespace ambrel
