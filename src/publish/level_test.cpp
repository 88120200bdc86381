#include "publish/level.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "testing/level_packets.h"
#include "testing/tone.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Feeds count packets of the tone to meter.
void play(LevelMeter& meter, ToneEncoder& enc, double dBFS, double hz, int count) {
  for (int i = 0; i < count; ++i) {
    const auto pkt = enc.next(dBFS, hz);
    ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
  }
}

// What the meter is held to: every packet decoded in turn at the meter's
// rate, and the power and peak of the audio from start() on.
class FullDecode {
 public:
  FullDecode() {
    int err = OPUS_OK;
    dec_ = opus_decoder_create(kLevelRate, 1, &err);
    if (err != OPUS_OK) throw std::runtime_error("opus_decoder_create failed");
  }
  ~FullDecode() { opus_decoder_destroy(dec_); }
  FullDecode(const FullDecode&) = delete;
  FullDecode& operator=(const FullDecode&) = delete;

  void add(const std::vector<uint8_t>& pkt) {
    float pcm[kLevelRate * 120 / 1000];
    const int n = opus_decode_float(dec_, pkt.data(), opus_int32(pkt.size()), pcm,
                                    int(std::size(pcm)), 0);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      sum_ += double(pcm[i]) * pcm[i];
      peak_ = std::max(peak_, double(std::fabs(pcm[i])));
    }
    samples_ += n;
  }
  void start() { sum_ = peak_ = 0, samples_ = 0; }
  double rms() const { return 10 * std::log10(sum_ / double(samples_)); }
  double peak() const { return 20 * std::log10(peak_); }

 private:
  OpusDecoder* dec_ = nullptr;
  double sum_ = 0, peak_ = 0;
  int64_t samples_ = 0;
};

TEST(LevelMeterTest, ASineShowsItsPeakAndAnRMSThreeDecibelsBelow) {
  struct Case {
    double peak;
    double hz;
  };
  for (const Case c : {Case{-20, 440}, Case{-6, 1000}, Case{-40, 100}, Case{-12, 3000}}) {
    SCOPED_TRACE(::testing::Message() << c.peak << " dBFS at " << c.hz << " Hz");
    LevelMeter meter;
    ToneEncoder enc;
    play(meter, enc, c.peak, c.hz, 100);
    const auto level = meter.level();
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->rms, c.peak - 3.01, 1.0);
    EXPECT_NEAR(level->peak, c.peak, 1.0);
  }
}

TEST(LevelMeterTest, ASteadyToneReadsAsAFullDecodeDoes) {
  struct Case {
    double peak;
    double hz;
  };
  // Shown, and with the silence alarm's shorter runs.
  for (const bool shown : {true, false}) {
    for (const Case c : {Case{-20, 440}, Case{-6, 1000}, Case{-40, 100}, Case{-12, 3000},
                         Case{-1, 60}, Case{-30, 2000}, Case{-50, 250}, Case{-60, 440}}) {
      SCOPED_TRACE(::testing::Message() << c.peak << " dBFS at " << c.hz << " Hz"
                                        << (shown ? ", shown" : ", not shown"));
      LevelMeter meter;
      meter.setShown(shown);
      FullDecode full;
      ToneEncoder enc;
      // Every reading after the first second, against the whole stretch.
      std::vector<Level> readings;
      for (int i = 0; i < 5 * kPeriodPackets; ++i) {
        if (i == kPeriodPackets) full.start();
        const auto pkt = enc.next(c.peak, c.hz);
        full.add(pkt);
        ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
        if (meter.measured() && i > kPeriodPackets) readings.push_back(*meter.level());
      }
      ASSERT_EQ(readings.size(), 4u);
      for (const Level& l : readings) {
        EXPECT_NEAR(l.rms, full.rms(), 0.5);
        EXPECT_NEAR(l.peak, full.peak(), 0.5);
      }
    }
  }
}

// Audio that comes and goes as speech does: syllables of 80 to 300 ms
// (bursts of a tone, or of noise) whose loudness varies, with pauses of
// 40 to 500 ms between them, at random from seed.
class SpeechLike {
 public:
  SpeechLike(bool noise, unsigned seed) : noise_(noise), rng_(seed) {}

  std::vector<float> next() {
    std::vector<float> pcm(ToneEncoder::kFrame);
    for (float& s : pcm) {
      if (left_ == 0) newPart();
      --left_;
      if (!voiced_) {
        s = 0;
        continue;
      }
      // A raised-cosine envelope over the syllable.
      const double env = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * left_ / length_);
      const double x = noise_ ? white_(rng_) * 0.5 : std::sin(phase_);
      phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz_ / ToneEncoder::kRate,
                         2 * std::numbers::pi);
      s = float(amplitude_ * env * x);
    }
    return pcm;
  }

 private:
  void newPart() {
    voiced_ = !voiced_;
    const auto ms = voiced_ ? std::uniform_int_distribution<int>(80, 300)(rng_)
                            : std::uniform_int_distribution<int>(40, 500)(rng_);
    length_ = left_ = ms * ToneEncoder::kRate / 1000;
    amplitude_ = std::pow(10.0, std::uniform_real_distribution<double>(-24, -12)(rng_) / 20);
    hz_ = std::uniform_real_distribution<double>(120, 900)(rng_);
  }

  bool noise_;
  std::mt19937 rng_;
  std::normal_distribution<double> white_{0.0, 1.0};
  bool voiced_ = false;
  int length_ = 0, left_ = 0;
  double amplitude_ = 0, hz_ = 0, phase_ = 0;
};

TEST(LevelMeterTest, SpeechLikeAudioReadsWithinThreeDecibelsOfAFullDecodeOverTenSeconds) {
  struct Case {
    bool noise;
    unsigned seed;
  };
  for (const Case c : {Case{true, 1}, Case{true, 2}, Case{true, 3}, Case{false, 1},
                       Case{false, 2}, Case{false, 3}}) {
    SCOPED_TRACE(::testing::Message() << (c.noise ? "noise" : "tone") << " bursts, seed "
                                      << c.seed);
    SpeechLike speech(c.noise, c.seed);
    ToneEncoder enc;
    LevelMeter meter;
    FullDecode full;
    // The power of the readings, one a second, averaged over ten seconds.
    double power = 0;
    int readings = 0;
    for (int i = 0; i < 10 * kPeriodPackets; ++i) {
      const auto pkt = enc.encode(speech.next());
      full.add(pkt);
      ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
      if (meter.measured()) {
        power += std::pow(10.0, meter.level()->rms / 10);
        ++readings;
      }
    }
    ASSERT_EQ(readings, 10);
    EXPECT_NEAR(10 * std::log10(power / readings), full.rms(), 3.0);
  }
}

TEST(LevelMeterTest, ItDecodesOneRunOfPacketsASecondAndMeasuresAtItsEnd) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "not shown");
    const LevelRun run = shown ? kShownRun : kAlarmRun;
    const int end = runEnd(run);
    LevelMeter meter;
    meter.setShown(shown);
    ToneEncoder enc;
    EXPECT_FALSE(meter.level());
    EXPECT_FALSE(meter.measured());
    for (int i = 0; i < 10 * kPeriodPackets; ++i) {
      const auto pkt = enc.next(-20, 440);
      ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
      // The warm-up packets, then the run, then the rest of the period.
      const int inPeriod = i % kPeriodPackets;
      EXPECT_EQ(meter.measured(), inPeriod == end) << "packet " << i;
      EXPECT_EQ(meter.level().has_value(), i >= end) << "packet " << i;
      EXPECT_EQ(meter.decoded(), i / kPeriodPackets * (end + 1) + std::min(inPeriod, end) + 1)
          << "packet " << i;
    }
    EXPECT_EQ(meter.decoded(), 10 * (run.warmUp + runPackets(run)));
  }
}

TEST(LevelMeterTest, WhetherTheLevelIsShownCountsFromTheNextPeriod) {
  // Each period as it is set halfway through the period before it (the
  // first from the start): the packets decoded in each.
  const bool shown[] = {false, true, true, false, true, false, false};
  LevelMeter meter;
  ToneEncoder enc;
  int64_t before = 0;
  for (size_t period = 0; period < std::size(shown); ++period) {
    SCOPED_TRACE(::testing::Message() << "period " << period);
    if (period == 0) meter.setShown(shown[0]);
    for (int i = 0; i < kPeriodPackets; ++i) {
      if (i == kPeriodPackets / 2 && period + 1 < std::size(shown)) {
        meter.setShown(shown[period + 1]);
      }
      const auto pkt = enc.next(-20, 440);
      ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
    }
    const LevelRun run = shown[period] ? kShownRun : kAlarmRun;
    EXPECT_EQ(meter.decoded() - before, run.warmUp + runPackets(run));
    before = meter.decoded();
  }
}

TEST(LevelMeterTest, TheLevelIsThatOfTheLatestRun) {
  LevelMeter meter;
  ToneEncoder enc;
  play(meter, enc, -20, 440, 2 * kPeriodPackets);
  // Digital silence: once the encoder has let go of the tone (it takes
  // about half a second) and a run has passed, the tone is gone.
  play(meter, enc, kSilence, 440, 2 * kPeriodPackets);
  auto level = meter.level();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->rms, kLevelFloor);
  EXPECT_EQ(level->peak, kLevelFloor);
  // The tone back halfway through the next run: the level stays until the
  // run ends, then shows the tone's peak and half its power.
  play(meter, enc, kSilence, 440, kShownRun.warmUp + kRunPackets / 2);
  play(meter, enc, -20, 440, kRunPackets / 2 - 1);
  level = meter.level();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->rms, kLevelFloor);
  EXPECT_EQ(level->peak, kLevelFloor);
  play(meter, enc, -20, 440, 1);
  ASSERT_TRUE(meter.measured());
  level = meter.level();
  ASSERT_TRUE(level);
  EXPECT_NEAR(level->peak, -20, 1.0);
  EXPECT_NEAR(level->rms, -23.01 - 3.01, 1.0);
}

TEST(LevelMeterTest, PacketsThatDoNotDecodeAreLeftOut) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},                  // empty
      {0x03, 0x00},        // a frame count of 0
      {0x01, 0xAA},        // two equal frames in an odd number of bytes
      {0x02, 0xFC},        // a first frame longer than the packet
      {0x03, 0x3F, 0x00},  // 63 frames: longer than 120 ms
  };
  LevelMeter meter;
  for (const auto& pkt : bad) EXPECT_FALSE(meter.add(pkt.data(), pkt.size()));
  EXPECT_FALSE(meter.add(nullptr, 3));
  EXPECT_FALSE(meter.level());

  ToneEncoder enc;
  play(meter, enc, -20, 440, 60);
  const Level before = *meter.level();
  for (const auto& pkt : bad) EXPECT_FALSE(meter.add(pkt.data(), pkt.size()));
  const Level after = *meter.level();
  EXPECT_EQ(after.rms, before.rms);
  EXPECT_EQ(after.peak, before.peak);
}

TEST(SilenceWatchTest, QuietForTheWholeLimitTurnsSilentAndSoundEndsIt) {
  using Change = SilenceWatch::Change;
  const Clock::time_point t0{};
  SilenceWatch watch(-60, 3s);
  struct Step {
    Clock::duration at;
    double rms;
    Change change;
    Clock::duration silentFor;
  };
  const Step steps[] = {
      {0s, -20, Change::None, 0s},
      {1s, -70, Change::None, 0s},           // quiet from here
      {3900ms, -100, Change::None, 0s},      // not for 3 s yet
      {4s, -61, Change::TurnedSilent, 3s},   // 3 s quiet
      {10s, -100, Change::None, 9s},         // still silent
      {11s, -59, Change::SoundBack, 0s},     // sound
      {12s, -80, Change::None, 0s},          // quiet again: the count starts over
      {14s, -30, Change::None, 0s},          // sound before the limit
      {15s, -60, Change::None, 0s},          // the limit itself is sound
      {16s, -90, Change::None, 0s},
      {19s, -90, Change::TurnedSilent, 3s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()
                                      << " ms, " << s.rms << " dBFS");
    EXPECT_EQ(watch.update(s.rms, t0 + s.at), s.change);
    EXPECT_EQ(watch.silent(), s.silentFor > 0s);
    EXPECT_EQ(watch.silentFor(t0 + s.at), s.silentFor);
  }
}

}  // namespace
}  // namespace ambrel
