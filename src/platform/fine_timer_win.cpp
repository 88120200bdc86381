/*
 * Pairs a successful timeBeginPeriod with one timeEndPeriod through held_; a refused request is
 * not given back.
 */
#include "platform/fine_timer.h"

#include <windows.h>

#include <timeapi.h>

namespace ambrel {

namespace {
constexpr UINT kPeriodMs = 1;
}  // namespace

FineTimer::FineTimer() : held_(timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR) {}

FineTimer::~FineTimer() {
  if (held_) timeEndPeriod(kPeriodMs);
}

}  // namespace ambrel
