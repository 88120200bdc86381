#include "publish/level.h"

#include <opus.h>

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

// The longest Opus packet: 120 ms.
constexpr int kMaxPacketSamples = kLevelRate * 120 / 1000;
constexpr int64_t kPeriodSamples = kLevelRate * int64_t{kLevelPeriod.count()};

double dBFS(double amplitude) {
  if (amplitude <= 0) return kLevelFloor;
  return std::max(kLevelFloor, 20.0 * std::log10(amplitude));
}

// The samples (at kLevelRate) of a well-formed packet; 0 for a malformed
// one. Reads only the packet's framing, which is cheap.
int samplesOf(const uint8_t* data, opus_int32 size) {
  unsigned char toc = 0;
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  const int count = opus_packet_parse(data, size, &toc, frames, sizes, nullptr);
  if (count <= 0) return 0;
  return count * opus_packet_get_samples_per_frame(data, kLevelRate);
}

}  // namespace

LevelMeter::LevelMeter() : pcm_(kMaxPacketSamples) {
  int err = OPUS_OK;
  decoder_ = opus_decoder_create(kLevelRate, 1, &err);
  if (err != OPUS_OK) decoder_ = nullptr;
}

LevelMeter::~LevelMeter() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

bool LevelMeter::add(const uint8_t* data, size_t size) {
  measured_ = false;
  if (!decoder_ || data == nullptr || size == 0 || size > 0x7fffffff) return false;
  const auto bytes = static_cast<opus_int32>(size);
  const int samples = samplesOf(data, bytes);
  if (samples <= 0) return false;
  if (position_ >= kPeriodSamples) {
    position_ = 0;
    counted_ = 0;
  }
  if (position_ == 0) run_ = shown_ ? kShownRun : kAlarmRun;
  const int64_t runSamples = kLevelRate * int64_t{run_.length.count()} / 1000;
  if (counted_ >= runSamples) {
    // Between runs: only checked. The decoder keeps the last run's state,
    // which the next warm-up brings up to date.
    warmed_ = 0;
    position_ += samples;
    return true;
  }

  const int n = opus_decode_float(decoder_, data, bytes, pcm_.data(), kMaxPacketSamples, 0);
  ++decoded_;
  if (n <= 0) {
    // Its state is unknown now: the packet after it starts afresh.
    opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
    warmed_ = 0;
    return false;
  }
  position_ += samples;
  if (warmed_ < run_.warmUp) {
    ++warmed_;
    return true;
  }

  if (counted_ == 0) {
    sumSquares_ = 0;
    peak_ = 0;
  }
  for (int i = 0; i < n; ++i) {
    const float s = pcm_[i];
    sumSquares_ += double(s) * double(s);
    peak_ = std::max(peak_, std::fabs(s));
  }
  counted_ += n;
  if (counted_ >= runSamples) {
    level_ = Level{dBFS(std::sqrt(sumSquares_ / double(counted_))), dBFS(peak_)};
    measured_ = true;
  }
  return true;
}

SilenceWatch::Change SilenceWatch::update(double rms, Clock::time_point now) {
  if (rms >= below_) {
    quietSince_.reset();
    if (!silent_) return Change::None;
    silent_ = false;
    return Change::SoundBack;
  }
  if (!quietSince_) quietSince_ = now;
  if (silent_ || now - *quietSince_ < after_) return Change::None;
  silent_ = true;
  return Change::TurnedSilent;
}

Clock::duration SilenceWatch::silentFor(Clock::time_point now) const {
  if (!silent_ || !quietSince_) return Clock::duration::zero();
  return now - *quietSince_;
}

}  // namespace ambrel
