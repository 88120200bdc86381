#include "platform/awake.h"

namespace ambrel {

const Error errStopping("the program is stopping");

Error StayAwake::take() {
  MutexLock lock(mu_);
  if (closed_) return errStopping;
  if (held_) return Error();
  Error err = hold();
  held_ = err.ok();
  return err;
}

void StayAwake::drop() {
  MutexLock lock(mu_);
  if (!held_) return;
  release();
  held_ = false;
}

void StayAwake::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  drop();
}

}  // namespace ambrel
