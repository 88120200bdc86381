// The level of one feed's audio, measured from the Opus packets it sends
// (decoded again at a low rate: a meter needs no more), and the silence
// alarm built on it. Each object belongs to one feed's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"

struct OpusDecoder;

namespace ambrel {

// The rate the meter decodes at, in samples per second.
inline constexpr int kLevelRate = 8000;
// The meter's window: levels cover this much of the latest audio.
inline constexpr std::chrono::seconds kLevelWindow{1};
// The lowest level reported, in dBFS: anything quieter, digital silence
// included, is reported as this.
inline constexpr double kLevelFloor = -100.0;

// RMS and peak of a stretch of audio, in dBFS (a full-scale sine has an RMS
// of -3 dBFS and a peak of 0), each at least kLevelFloor.
struct Level {
  double rms = kLevelFloor;
  double peak = kLevelFloor;
};

// Decodes the Opus packets of one mono stream and keeps their level over
// the last kLevelWindow.
class LevelMeter {
 public:
  LevelMeter();
  ~LevelMeter();
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  // Decodes one packet and adds its audio to the window. A packet that does
  // not decode is left out and changes nothing: returns false.
  bool add(const uint8_t* data, size_t size);
  // The level over the window (shorter until that much audio has come);
  // nullopt before the first packet that decoded.
  std::optional<Level> level() const;

 private:
  // What the window keeps of one decoded packet.
  struct Part {
    double sumSquares = 0;
    float peak = 0;
    int samples = 0;
  };
  // Enough parts for a window of the shortest Opus packets (2.5 ms).
  static constexpr size_t kMaxParts = 400;

  OpusDecoder* decoder_ = nullptr;  // null when libopus refused to make one
  std::vector<float> pcm_;          // room for the longest packet (120 ms)
  std::array<Part, kMaxParts> parts_{};
  size_t first_ = 0;  // the oldest part's index in parts_
  size_t count_ = 0;  // parts in the window
  int64_t samples_ = 0;  // the samples of those parts
};

// The RMS level below which a live feed counts as quiet, in dBFS.
inline constexpr double kSilenceBelow = -60.0;
// How long a feed stays quiet before it counts as silent.
inline constexpr std::chrono::seconds kSilenceAfter{60};

// Whether a feed has gone silent: its RMS level below a limit for a time in
// a row. The times given must not go backwards.
class SilenceWatch {
 public:
  enum class Change { None, TurnedSilent, SoundBack };

  explicit SilenceWatch(double below = kSilenceBelow, Clock::duration after = kSilenceAfter)
      : below_(below), after_(after) {}

  // Takes the RMS level measured at now and says whether that made the feed
  // turn silent, or brought its sound back.
  Change update(double rms, Clock::time_point now);
  bool silent() const { return silent_; }
  // While silent: how long the feed has been quiet at now, counted from the
  // first quiet level (so at least `after`). Otherwise zero.
  Clock::duration silentFor(Clock::time_point now) const;

 private:
  double below_;
  Clock::duration after_;
  std::optional<Clock::time_point> quietSince_;  // the first quiet level of this stretch
  bool silent_ = false;
};

}  // namespace ambrel
