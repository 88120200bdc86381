#include "platform/awake.h"

namespace ambrel {

const Error errStopping("the program is stopping");

Error StayAwake::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return errStopping;
  if (held_) return Error();
  Error err = hold();
  held_ = err.ok();
  return err;
}

void StayAwake::drop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return;
  release();
  held_ = false;
}

void StayAwake::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  drop();
}

}  // namespace ambrel
