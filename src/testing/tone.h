// Opus packets of a sine, of digital silence or of any audio for tests
// (header only, never in the library): encoded by libopus the way the
// capture's ffmpeg does it (48 kHz mono, 20 ms packets, 64 kbit/s, low delay).
#pragma once

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace ambrel {

class ToneEncoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrame = kRate / 50;  // 20 ms

  ToneEncoder() {
    int err = OPUS_OK;
    enc_ = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (err != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(64000));
  }
  ~ToneEncoder() { opus_encoder_destroy(enc_); }
  ToneEncoder(const ToneEncoder&) = delete;
  ToneEncoder& operator=(const ToneEncoder&) = delete;

  // The next 20 ms of a sine of hz whose peak is dBFS; digital silence when
  // dBFS is -infinity.
  std::vector<uint8_t> next(double dBFS, double hz = 440) {
    const double amplitude = std::isinf(dBFS) ? 0.0 : std::pow(10.0, dBFS / 20.0);
    std::vector<float> pcm(kFrame);
    for (float& s : pcm) {
      s = float(amplitude * std::sin(phase_));
      phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz / kRate, 2 * std::numbers::pi);
    }
    return encode(pcm);
  }

  // The packet of the next 20 ms of any audio: pcm holds kFrame samples.
  std::vector<uint8_t> encode(const std::vector<float>& pcm) {
    if (pcm.size() != size_t(kFrame)) throw std::invalid_argument("not a 20 ms frame");
    std::vector<uint8_t> out(1500);
    const int n = opus_encode_float(enc_, pcm.data(), kFrame, out.data(), int(out.size()));
    if (n < 0) throw std::runtime_error("opus_encode_float failed");
    out.resize(size_t(n));
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  double phase_ = 0;
};

}  // namespace ambrel
