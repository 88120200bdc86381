#include "publish/level.h"

#include <opus.h>

#include <algorithm>
#include <cmath>

namespace ambrel {

namespace {

// The longest Opus packet: 120 ms.
constexpr int kMaxPacketSamples = kLevelRate * 120 / 1000;
constexpr int64_t kWindowSamples = kLevelRate * int64_t{kLevelWindow.count()};

double dBFS(double amplitude) {
  if (amplitude <= 0) return kLevelFloor;
  return std::max(kLevelFloor, 20.0 * std::log10(amplitude));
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
  if (!decoder_ || data == nullptr || size == 0 || size > 0x7fffffff) return false;
  // A packet longer than 120 ms is refused by the decoder itself.
  const int n = opus_decode_float(decoder_, data, static_cast<opus_int32>(size), pcm_.data(),
                                  kMaxPacketSamples, 0);
  if (n <= 0) return false;
  Part part;
  part.samples = n;
  for (int i = 0; i < n; ++i) {
    const float s = pcm_[i];
    part.sumSquares += double(s) * double(s);
    part.peak = std::max(part.peak, std::fabs(s));
  }
  // The oldest parts go until the new one fits in the window.
  while (count_ > 0 && (count_ == kMaxParts || samples_ + n > kWindowSamples)) {
    samples_ -= parts_[first_].samples;
    first_ = (first_ + 1) % kMaxParts;
    --count_;
  }
  parts_[(first_ + count_) % kMaxParts] = part;
  ++count_;
  samples_ += n;
  return true;
}

std::optional<Level> LevelMeter::level() const {
  if (count_ == 0) return std::nullopt;
  double sum = 0;
  float peak = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Part& p = parts_[(first_ + i) % kMaxParts];
    sum += p.sumSquares;
    peak = std::max(peak, p.peak);
  }
  return Level{dBFS(std::sqrt(sum / double(samples_))), dBFS(peak)};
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
