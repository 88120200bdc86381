// The level of one feed's audio, measured from the Opus packets it sends
// (runs of them decoded again, at a low rate: a meter needs no more), and
// the silence alarm built on it. Each object belongs to one feed's thread.
#pragma once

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
// The meter measures one run of audio in every period: a new level each
// period, covering the run's audio.
inline constexpr std::chrono::seconds kLevelPeriod{1};

// How a period's run is measured: the decoder first decodes warmUp packets
// without counting them (Opus decodes a packet from what came before it),
// then decodes and counts `length` of audio. A fresh decoder's error halves
// with each packet (20 ms); one that measured the run before starts from
// that run's state, much nearer the stream's.
struct LevelRun {
  int warmUp;
  std::chrono::milliseconds length;
};
// While someone looks at the level (the settings page shows it): a third of
// a second reads speech within 3 dB of a full decode over nearly every 10 s
// stretch (a sixth of one, for less decoding, misses one stretch in five),
// and steady tones within a few tenths of a decibel. 20 packets decoded in
// every 50.
inline constexpr LevelRun kShownRun{4, std::chrono::milliseconds{320}};
// While no one looks, only the silence alarm reads the level: 80 ms tells a
// quiet feed from one with sound, and steady tones (a noise floor, a hum)
// still read within a few tenths of a decibel. 6 packets decoded in every
// 50.
inline constexpr LevelRun kAlarmRun{2, std::chrono::milliseconds{80}};

// The lowest level reported, in dBFS: anything quieter, digital silence
// included, is reported as this.
inline constexpr double kLevelFloor = -100.0;

// RMS and peak of a stretch of audio, in dBFS (a full-scale sine has an RMS
// of -3 dBFS and a peak of 0), each at least kLevelFloor.
struct Level {
  double rms = kLevelFloor;
  double peak = kLevelFloor;
};

// The level of the Opus packets of one mono stream, measured from runs of
// them: at the start of every kLevelPeriod of the stream's audio, the
// decoder takes up the stream again and measures one run (kShownRun, or
// kAlarmRun when the level is not shown); the packets in between are only
// checked. The level is that of the latest run: it changes once a period.
class LevelMeter {
 public:
  LevelMeter();
  ~LevelMeter();
  LevelMeter(const LevelMeter&) = delete;
  LevelMeter& operator=(const LevelMeter&) = delete;

  // Takes the next packet of the stream, decoding it when it falls in a run.
  // A packet that is malformed or does not decode is left out and changes
  // nothing: returns false.
  bool add(const uint8_t* data, size_t size);
  // Whether anyone looks at the level: from the next period on, runs are
  // kShownRun while they do and kAlarmRun while they don't. A new meter
  // measures as shown.
  void setShown(bool shown) { shown_ = shown; }
  // Whether the packet just taken ended a run, giving a new level.
  bool measured() const { return measured_; }
  // The level of the latest run; nullopt before the first run has ended.
  std::optional<Level> level() const { return level_; }
  // How many packets it has decoded so far, warm-up packets included.
  int64_t decoded() const { return decoded_; }

 private:
  OpusDecoder* decoder_ = nullptr;  // null when libopus refused to make one
  std::vector<float> pcm_;          // room for the longest packet (120 ms)
  bool shown_ = true;
  LevelRun run_ = kShownRun;  // this period's
  int warmed_ = 0;         // packets of this run's warm-up decoded so far
  int64_t position_ = 0;   // samples since the current period began
  int64_t counted_ = 0;    // samples counted in its run so far
  double sumSquares_ = 0;  // of those samples
  float peak_ = 0;         // of those samples
  bool measured_ = false;
  std::optional<Level> level_;
  int64_t decoded_ = 0;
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
