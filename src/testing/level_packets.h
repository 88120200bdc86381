// The level meter's periods and runs (publish/level.h) counted in the 20 ms
// packets of ToneEncoder (testing/tone.h), for tests that drive the meter.
#pragma once

#include <chrono>
#include <limits>

#include "publish/level.h"

namespace ambrel {

// The level that ToneEncoder::next encodes as digital silence.
inline constexpr double kSilence = -std::numeric_limits<double>::infinity();
// Packets of 20 ms in a period, and in a run.
inline constexpr int kPeriodPackets = int(kLevelPeriod / std::chrono::milliseconds(20));
inline constexpr int kRunPackets = int(kLevelRun / std::chrono::milliseconds(20));
// The packet of a period that ends its run, counted from 0.
inline constexpr int kRunEnd = kLevelWarmUp + kRunPackets - 1;

}  // namespace ambrel
