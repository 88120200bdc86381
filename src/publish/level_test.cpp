#include "publish/level.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/tone.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

constexpr double kSilence = -std::numeric_limits<double>::infinity();

// Feeds count packets of the tone to meter.
void play(LevelMeter& meter, ToneEncoder& enc, double dBFS, double hz, int count) {
  for (int i = 0; i < count; ++i) {
    const auto pkt = enc.next(dBFS, hz);
    ASSERT_TRUE(meter.add(pkt.data(), pkt.size()));
  }
}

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

TEST(LevelMeterTest, TheWindowHoldsTheLastSecond) {
  LevelMeter meter;
  EXPECT_FALSE(meter.level());
  ToneEncoder enc;
  play(meter, enc, -20, 440, 100);
  // Digital silence: once the encoder has let go of the tone (it takes
  // about half a second) and a second has passed, the tone is out of the
  // window.
  play(meter, enc, kSilence, 440, 80);
  auto level = meter.level();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->rms, kLevelFloor);
  EXPECT_EQ(level->peak, kLevelFloor);
  // A quarter of a second of the tone back: its peak, a quarter of its power.
  play(meter, enc, -20, 440, 12);
  level = meter.level();
  ASSERT_TRUE(level);
  EXPECT_NEAR(level->peak, -20, 1.0);
  EXPECT_NEAR(level->rms, -23.01 - 6.02, 1.0);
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
