#include <windows.h>

#include "platform/signals.h"

namespace ambrel {

namespace {

HANDLE stopEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

HANDLE stoppedEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns: give the stop its time.
      SetEvent(stopEvent());
      WaitForSingleObject(stoppedEvent(), 8000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void holdStopSignals() {
  stopEvent();
  stoppedEvent();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForStopSignal() {
  WaitForSingleObject(stopEvent(), INFINITE);
}

bool waitForStopSignal(const ContextPtr& ctx) {
  // A manual-reset event of this call, set when ctx ends.
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ended) {
    // No event to wait on as well: look at ctx between short waits.
    while (!ctx->done()) {
      if (WaitForSingleObject(stopEvent(), 50) == WAIT_OBJECT_0) return true;
    }
    return false;
  }
  bool signalled = false;
  {
    Context::Callback wake = ctx->onDone([ended] { SetEvent(ended); });
    HANDLE both[2] = {stopEvent(), ended};
    signalled = WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  }  // wake is gone: nothing sets the event any more
  CloseHandle(ended);
  return signalled && !ctx->done();
}

void stopSignalHandled() {
  SetEvent(stoppedEvent());
}

}  // namespace ambrel
