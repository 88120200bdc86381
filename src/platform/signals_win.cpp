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

void stopSignalHandled() {
  SetEvent(stoppedEvent());
}

}  // namespace ambrel
