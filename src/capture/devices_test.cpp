#include "capture/devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/test_fixture.h"
#include "capture/tools.h"

namespace ambrel {
namespace {

using Names = std::vector<std::string>;

const char kListing[] =
    "[dshow @ 000001d4c8e3f2c0] \"Integrated Camera\" (video)\r\n"
    "[dshow @ 000001d4c8e3f2c0]   Alternative name \"@device_pnp_\\\\?\\usb#vid_04f2\"\r\n"
    "[dshow @ 000001d4c8e3f2c0] \"Dante Virtual Soundcard (x64)\" (audio)\r\n"
    "[dshow @ 000001d4c8e3f2c0]   Alternative name \"@device_cm_{33D9A762}\\wave_{7C5F}\"\r\n"
    "[dshow @ 000001d4c8e3f2c0] \"Microphone (Realtek Audio)\" (audio)\r\n"
    "dummy: Immediate exit requested\r\n";

TEST(ParseDevices, Cases) {
  std::string lf = kListing;
  for (size_t i; (i = lf.find("\r\n")) != std::string::npos;) lf.erase(i, 1);
  struct Case {
    const char* name;
    std::string text;
    Names want;
  };
  const Case cases[] = {
      {"listing with CRLF",
       kListing,
       {"Dante Virtual Soundcard (x64)", "Microphone (Realtek Audio)"}},
      {"listing with LF", lf, {"Dante Virtual Soundcard (x64)", "Microphone (Realtek Audio)"}},
      {"quotes inside a name",
       "[dshow @ 0] \"Mic \"Front\" USB\" (audio)\n",
       {"Mic \"Front\" USB"}},
      {"greedy up to the last (audio)", "\"a\" (audio) \"b\" (audio)\n", {"a\" (audio) \"b"}},
      {"quoted part not followed by (audio)",
       "\"Cam\" (video)\n\"X\" (none)\n\"Y\"(audio)\nAlternative name \"@device\"\n",
       {}},
      {"a repeated input stays repeated",
       "\"Mic\" (audio)\n\"Line\" (audio)\n\"Mic\" (audio)\n",
       {"Mic", "Line", "Mic"}},
      {"surrounding white space", "   \"Mic\" (audio)   \r\n\t\"Line\" (audio)", {"Mic", "Line"}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDevices(c.text), c.want) << c.name;
  }
}

TEST(ParseChannelCount, Cases) {
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"  Stream #0:0: Audio: pcm_s16le, 44100 Hz, stereo, s16, 1411 kb/s\r\n", 2},
      {"  Stream #0:0: Audio: pcm_s16le, 48000 Hz, 64 channels, s16, 49152 kb/s\n", 64},
      {"Audio: pcm_s16le, 48000 Hz, mono, s16", 1},
      {"Audio: pcm_s24le, 48000 Hz, 2.1, s32", 3},
      {"Audio: pcm_s16le, 48000 Hz, quad, s16", 4},
      {"Audio: pcm_s16le, 48000 Hz, 7.1, s16", 8},
      {"Audio: pcm_s16le, 48000 Hz, 5.1(side), s16", 6},
      {"Audio: pcm_s16le, 48000 Hz, (stereo), s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, hexagonal, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, hexagonal(x), s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, Stereo, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, +3 channels, s16", 3},
      {"Audio: pcm_s16le, 48000 Hz, x channels, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, -6 channels, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, 0 channels, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, 3 channel, s16", 0},
      {"Audio: pcm_s16le, 48000 Hz, 99999999999 channels, s16", 0},
      {"Audio: pcm_s16le, Hz, stereo, s16", 0},
      {"Input #0, dshow, from 'audio=Nope':\naudio=Nope: I/O error\n", 0},
      {"", 0},
      // The first description decides.
      {"Stream #0:0: Audio: pcm_s16le, 48000 Hz, 64 channels, s16\n"
       "Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16\n",
       64},
      {"Stream #0:0: Audio: pcm_s16le, 48000 Hz, hexagonal, s16\n"
       "Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16\n",
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseChannelCount(c.text), c.want) << c.text;
  }
}

TEST(QuotedText, Cases) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Dante Virtual Soundcard (x64)", "\"Dante Virtual Soundcard (x64)\""},
      {"", "\"\""},
      {"Mic \"Front\"", "\"Mic \\\"Front\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnew\nline\r", "\"tab\\tnew\\nline\\r\""},
      {"esc\x1b del\x7f nul", "\"esc\\x1b del\\x7f nul\""},
      {std::string("zero\0byte", 9), "\"zero\\x00byte\""},
      {"Mikrofon (Großraum) 麦克风", "\"Mikrofon (Großraum) 麦克风\""},
      {"no\xc2\xa0"
       "break",
       "\"no\\u00a0break\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"cut \xe2\x82", "\"cut \\xe2\\x82\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quotedText(c.text), c.want);
  }
}

TEST(ChannelLayouts, HoldsTheKnownNames) {
  EXPECT_EQ(channelLayouts.size(), 9u);
  EXPECT_EQ(channelLayouts.at("4.0"), 4);
  EXPECT_EQ(channelLayouts.at("5.0"), 5);
  EXPECT_EQ(channelLayouts.at("6.1"), 7);
}

// These run the DirectShow stand-in in tests/fixtures in place of ffmpeg.
class DevicesWithFixture : public ::testing::Test {
 protected:
  ScopedEnv path_{"PATH", fixturePath()};
};

TEST_F(DevicesWithFixture, ListsTheAudioInputsOnly) {
  auto names = AudioDevices(Context::background());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (Names{"Dante Virtual Soundcard (x64)", "Microphone (Realtek Audio)"}));
}

TEST_F(DevicesWithFixture, CountsTheChannels) {
  struct Case {
    std::string name;
    int want;
  };
  const Case cases[] = {{"Dante Virtual Soundcard (x64)", 64}, {"Microphone (Realtek Audio)", 2}};
  for (const Case& c : cases) {
    auto n = DeviceChannels(Context::background(), c.name);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

TEST_F(DevicesWithFixture, AnInputThatCantBeOpenedIsReported) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"Dante Virtual Soundcard", "couldn't read \"Dante Virtual Soundcard\": is it running?"},
      {"Integrated Camera", "couldn't read \"Integrated Camera\": is it running?"},
      {"Mic \"Front\"", "couldn't read \"Mic \\\"Front\\\"\": is it running?"},
  };
  for (const Case& c : cases) {
    auto n = DeviceChannels(Context::background(), c.name);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST_F(DevicesWithFixture, AnEndedContextGivesNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto names = AudioDevices(ctx);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  auto n = DeviceChannels(ctx, "Microphone (Realtek Audio)");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "couldn't read \"Microphone (Realtek Audio)\": is it running?");
}

// An ffmpeg that lists one input slowly and notes each run, and each run
// that began while another was going on.
class DevicesWithSlowListing : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = tmp_.path() / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\n"
                             "cd \"$(dirname \"$0\")\"\n"
                             "mkdir running 2>/dev/null || echo >>overlaps\n"
                             "echo >>runs\n"
                             "sleep 0.5\n"
                             "echo '[dshow @ 0] \"Mic\" (audio)' >&2\n"
                             "rmdir running\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  size_t lines(const char* name) const {
    std::ifstream in(tmp_.path() / name);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  ScopedTempDir tmp_{"ambrel-devices"};
  ScopedEnv path_{"PATH", tmp_.str() + ":/usr/bin:/bin"};
};

TEST_F(DevicesWithSlowListing, CallersAtTheSameTimeShareOneListing) {
  constexpr int kCallers = 20;
  std::vector<Result<Names>> got(kCallers, Names{});
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { got[i] = AudioDevices(Context::background()); });
  }
  for (auto& t : callers) t.join();
  for (auto& names : got) {
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(*names, Names{"Mic"});
  }
  EXPECT_EQ(lines("overlaps"), 0u) << "two listings ran at once";
  const size_t runs = lines("runs");
  EXPECT_LT(runs, size_t(kCallers));

  // Nothing is kept: a later caller lists again.
  auto again = AudioDevices(Context::background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Names{"Mic"});
  EXPECT_EQ(lines("runs"), runs + 1);
}

TEST_F(DevicesWithSlowListing, ACallerThatLeavesCutsNoOneElseShort) {
  auto [leaving, leave] = Context::withCancel(Context::background());
  std::thread first([&, ctx = leaving] { (void)AudioDevices(ctx); });
  while (lines("runs") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Result<Names> second = Names{};
  std::thread waiter([&] { second = AudioDevices(Context::background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  leave();
  first.join();
  waiter.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, Names{"Mic"});
  EXPECT_EQ(lines("runs"), 2u) << "the waiter lists again once the first listing is cut short";
}

TEST(Devices, MissingFFmpegFailsAtOnce) {
  ScopedEnv path("PATH", "/nonexistent");
  ASSERT_EQ(findTool("ffmpeg"), "");
  auto names = AudioDevices(Context::background());
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), "ffmpeg is missing: reinstall the app");
  auto n = DeviceChannels(Context::background(), "Microphone (Realtek Audio)");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(errFFmpegMissing));
}

}  // namespace
}  // namespace ambrel
