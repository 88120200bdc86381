#include <pthread.h>
#include <signal.h>

#include "platform/signals.h"

namespace ambrel {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void holdStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A broken pipe is an error value on write, never a reason to die.
  signal(SIGPIPE, SIG_IGN);
}

void waitForStopSignal() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

bool waitForStopSignal(const ContextPtr& ctx) {
  // The end of ctx wakes sigwait with a terminate signal sent to this thread
  // alone (held here, as in every thread), which is then taken for no signal.
  const pthread_t self = pthread_self();
  Context::Callback wake = ctx->onDone([self] { pthread_kill(self, SIGTERM); });
  sigset_t set = stopSet();
  for (;;) {
    if (ctx->done()) return false;
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && !ctx->done()) return true;
  }
}

void stopSignalHandled() {}

}  // namespace ambrel
