#include "publish/feed_meter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/level_packets.h"
#include "testing/tone.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// How often line occurs in log.
size_t countOf(const std::string& log, const std::string& line) {
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

TEST(FeedMeterTest, TheSilenceAlarmTakesEachNewLevel) {
  enum class Change { TurnedSilent, SoundBack };
  // As a feed drives it: each packet at its time. Quiet for the limit turns
  // silent, showing digital silence, at most two periods late (the first
  // quiet run, and the first after the limit); the sound back ends it at
  // the next run. Each change is logged once. The same whether or not
  // anyone looks at the levels, which only changes how long the runs are.
  for (const bool looking : {false, true}) {
    for (const Clock::duration after : {Clock::duration(300ms), Clock::duration(3s)}) {
      const double seconds = std::chrono::duration<double>(after).count();
      SCOPED_TRACE(::testing::Message() << "silent after " << seconds << " s"
                                        << (looking ? ", looked at" : ""));
      for (const int offset : {0, 3, 17, 41}) {
        SCOPED_TRACE(::testing::Message() << "the tone stops " << offset << " packets later");
        FeedLevels levels;
        std::vector<std::pair<Clock::duration, Change>> changes;
        std::optional<std::pair<double, double>> atSilent;  // rms and peak
        ToneEncoder enc;
        const int quietFrom = 3 * kPeriodPackets + offset;
        const int soundFrom = quietFrom + int((after + 3 * kLevelPeriod) / 20ms);
        testing::internal::CaptureStderr();
        {
          LevelViewers viewers;
          FeedMeter meter(levels, "Choir", 7, {kSilenceBelow, after}, viewers);
          for (int i = 0; i < soundFrom + 2 * kPeriodPackets; ++i) {
            const bool quiet = i >= quietFrom && i < soundFrom;
            const Clock::duration now = i * Clock::duration(20ms);
            if (looking) viewers.looked(Clock::time_point(now));
            const bool wasSilent = levels.silentSeconds > 0;
            meter.add(OpusPacket{enc.next(quiet ? kSilence : -30, 440), 20ms},
                      Clock::time_point(now));
            const bool silent = levels.silentSeconds > 0;
            if (silent && !wasSilent) {
              changes.emplace_back(now, Change::TurnedSilent);
              atSilent.emplace(levels.rms, levels.peak);
            }
            if (!silent && wasSilent) changes.emplace_back(now, Change::SoundBack);
          }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].second, Change::TurnedSilent);
        const auto quietAt = quietFrom * Clock::duration(20ms);
        const auto runEnd = (kRunEnd + 1) * Clock::duration(20ms);
        EXPECT_GE(changes[0].first, quietAt + after);
        EXPECT_LE(changes[0].first, quietAt + after + 2 * kLevelPeriod + runEnd);
        ASSERT_TRUE(atSilent);
        EXPECT_EQ(atSilent->first, kLevelFloor);
        EXPECT_EQ(atSilent->second, kLevelFloor);
        EXPECT_EQ(changes[1].second, Change::SoundBack);
        const auto soundAt = soundFrom * Clock::duration(20ms);
        EXPECT_GE(changes[1].first, soundAt);
        EXPECT_LE(changes[1].first, soundAt + kLevelPeriod + runEnd);

        const std::string silentLine = fmt::format(
            "feed Choir (Dante channel 7) is silent: below -60 dBFS for {:g} s\n", seconds);
        const std::string soundLine = "feed Choir (Dante channel 7) has sound again\n";
        EXPECT_EQ(countOf(log, silentLine), 1u) << log;
        EXPECT_EQ(countOf(log, soundLine), 1u) << log;
        EXPECT_LT(log.find(silentLine), log.find(soundLine)) << log;
      }
    }
  }
}

TEST(FeedMeterTest, ItsFiguresAreShownWhileItMeasuresAndForgottenAtItsEnd) {
  FeedLevels levels;
  FeedStatus unknown;
  levels.show(unknown);
  EXPECT_FALSE(unknown.Level || unknown.Peak);
  EXPECT_EQ(unknown.SilentSeconds, 0);

  const Clock::time_point t0{};
  ToneEncoder enc;
  {
    LevelViewers viewers;
    FeedMeter meter(levels, "Nave", 1, {kSilenceBelow, 300ms}, viewers);
    // Runs of a -20 dBFS sine: its RMS 3 dB below its peak.
    int i = 0;
    for (; i <= 2 * kPeriodPackets + kRunEnd; ++i) meter.add(OpusPacket{enc.next(-20), 20ms}, t0 + i * 20ms);
    FeedStatus tone;
    levels.show(tone);
    ASSERT_TRUE(tone.Level && tone.Peak);
    EXPECT_NEAR(*tone.Level, -23, 1);
    EXPECT_NEAR(*tone.Peak, -20, 1);
    EXPECT_EQ(tone.SilentSeconds, 0);

    // Quiet for the next 3 runs: silent since the first quiet run, shown in
    // whole seconds.
    for (; i < 6 * kPeriodPackets; ++i) meter.add(OpusPacket{enc.next(kSilence), 20ms}, t0 + i * 20ms);
    FeedStatus silent;
    levels.show(silent);
    EXPECT_EQ(silent.Level, kLevelFloor);
    EXPECT_EQ(silent.Peak, kLevelFloor);
    EXPECT_EQ(silent.SilentSeconds, 2);

    // Packets that don't decode change nothing.
    const std::vector<uint8_t> bad = {0x03, 0x00};
    meter.add(OpusPacket{bad, 20ms}, t0 + i * 20ms);
    meter.add(OpusPacket{{}, 20ms}, t0 + i * 20ms);
    FeedStatus same;
    levels.show(same);
    EXPECT_EQ(same.Level, silent.Level);
    EXPECT_EQ(same.SilentSeconds, silent.SilentSeconds);
  }
  EXPECT_TRUE(std::isnan(levels.rms));
  EXPECT_TRUE(std::isnan(levels.peak));
  EXPECT_EQ(levels.silentSeconds, 0);
  FeedStatus after;
  levels.show(after);
  EXPECT_FALSE(after.Level || after.Peak);
}

TEST(FeedMeterTest, ItMeasuresInDetailWhileTheLevelsAreLookedAt) {
  // Looked at from the start and again at 7.5 s, each look lasting
  // kLevelsShownFor: the periods that start within a look measure shown runs.
  static_assert(kLevelsShownFor == 5s);
  const Clock::time_point t0{};
  FeedLevels levels;
  LevelViewers viewers;
  FeedMeter meter(levels, "Nave", 1, {}, viewers);
  ToneEncoder enc;
  int64_t before = 0;
  for (int period = 0; period < 14; ++period) {
    SCOPED_TRACE(::testing::Message() << "period " << period);
    for (int i = 0; i < kPeriodPackets; ++i) {
      const Clock::time_point now = t0 + (period * kPeriodPackets + i) * 20ms;
      if (now == t0 || now == t0 + 7500ms) viewers.looked(now);
      meter.add(OpusPacket{enc.next(-20), 20ms}, now);
    }
    const bool shown = period < 5 || (period >= 8 && period < 13);
    const LevelRun run = shown ? kShownRun : kAlarmRun;
    EXPECT_EQ(meter.decoded() - before, run.warmUp + runPackets(run));
    before = meter.decoded();
  }
}

}  // namespace
}  // namespace ambrel
