/*
 * Both members are defaulted, so held_ stays false and nothing is requested.
 */
#include "platform/fine_timer.h"

namespace ambrel {

FineTimer::FineTimer() = default;
FineTimer::~FineTimer() = default;

}  // namespace ambrel
