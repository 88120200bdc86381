// Helpers for the publisher and bridge tests (header only, never in a library).
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"

namespace ambrel {

// Polls pred until it holds (true) or limit passes (false).
template <typename Pred>
bool eventually(Pred pred, Clock::duration limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ambrel
