// Keeping the computer awake: a request that the system not go to sleep for
// as long as the request is held. The display may still turn off. One
// implementation per platform:
//
// Windows (awake_win.cpp): SetThreadExecutionState(ES_CONTINUOUS |
// ES_SYSTEM_REQUIRED), set by a thread that lives exactly as long as the
// request, since the system ties that state to the thread that set it.
// Linux (awake_posix.cpp): a "sleep" inhibitor lock of logind, taken over the
// system D-Bus when that bus offers org.freedesktop.login1; the lock is held
// by a descriptor and ends when it is closed. Without logind nothing is held.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/mutex.h"

namespace ambrel {

// "the program is stopping": take after close.
extern const Error errStopping;

class StayAwake {
 public:
  // The platform's request, not yet taken. Make one at start-up.
  static std::unique_ptr<StayAwake> NewStayAwake();

  // A subclass's destructor calls close(), so that a held request goes
  // with its owner.
  virtual ~StayAwake() = default;

  // Asks the system not to sleep, and returns once it has answered: no error
  // when the request is held (or already was), otherwise why it can't be,
  // in words for the log. Any thread; may wait a few seconds for the system.
  Error take() EXCLUDES(mu_);
  // Lets the system sleep again and returns once the request is gone. Does
  // nothing when none is held. Any thread.
  void drop() EXCLUDES(mu_);
  // Drops the request for good, at the program's end: takes after it fail
  // with errStopping. Any thread.
  void close() EXCLUDES(mu_);

 protected:
  // The platform's steps, each called under the request's lock: hold asks
  // the system and returns its answer; release ends a request that hold
  // made and returns when it is gone.
  virtual Error hold() = 0;
  virtual void release() = 0;

 private:
  Mutex mu_;  // held through a whole take, drop or close
  bool held_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ambrel
