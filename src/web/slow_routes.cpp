/*
 * Hands out a bounded number of turns and lets a page view that gets none answer at once from the
 * last finished listing, whose error is kept just as its names are.
 */
#include "web/slow_routes.h"

#include "capture/devices.h"

namespace ambrel {

Turns::Turn::~Turn() {
  // A refused or moved-from turn has no count to give back.
  if (!of_) return;
  MutexLock lock(of_->mu_);
  --of_->out_;
}

Turns::Turn Turns::take() {
  MutexLock lock(mu_);
  if (out_ >= most_) return Turn();
  ++out_;
  return Turn(this);
}

SlowRoutes::SlowRoutes(Limits limits)
    : pairings(limits.pairings), list(AudioDevices), listingWaits_(limits.listingWaits) {}

SlowRoutes::Listing SlowRoutes::devices(const ContextPtr& ctx) {
  if (Turns::Turn turn = listingWaits_.take()) {
    Listing got = list(ctx);
    // A listing cut short by its browser's leaving says nothing.
    if (!ctx->done()) {
      MutexLock lock(mu_);
      last_ = got;
    }
    return got;
  }
  MutexLock lock(mu_);
  if (last_) return *last_;
  return Error(std::string(kStillListing));
}

}  // namespace ambrel
