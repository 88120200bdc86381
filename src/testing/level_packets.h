// The level meter's periods and runs (publish/level.h) counted in the 20 ms
// packets of ToneEncoder (testing/tone.h), for tests that drive the meter.
#pragma once

#include <chrono>
#include <limits>

#include "publish/level.h"

namespace ambrel {

// The level that ToneEncoder::next encodes as digital silence.
inline constexpr double kSilence = -std::numeric_limits<double>::infinity();
// Packets of 20 ms in a period.
inline constexpr int kPeriodPackets = int(kLevelPeriod / std::chrono::milliseconds(20));
// Packets of 20 ms that a run counts.
constexpr int runPackets(LevelRun run) { return int(run.length / std::chrono::milliseconds(20)); }
// The packet of a period that ends its run, counted from 0.
constexpr int runEnd(LevelRun run) { return run.warmUp + runPackets(run) - 1; }
// The same for runs of a level that is shown (the longer runs).
inline constexpr int kRunPackets = runPackets(kShownRun);
inline constexpr int kRunEnd = runEnd(kShownRun);

}  // namespace ambrel
