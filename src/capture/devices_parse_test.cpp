// ffmpeg's device listing read into names and channel counts: text only, so
// these run under wine too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/devices.h"

namespace ambrel {
namespace {

using Names = std::vector<std::string>;

// One video input and two audio inputs. The Realtek line is followed by the exit message where an
// alternative name could stand, and a case of AlternativeName relies on that gap. The "[dshow @
// ...]" prefix matters to alternativeName, which strips it before trying a pattern anchored at the
// line's start; parseDevices matches anywhere in the line.
const char kListing[] =
    "[dshow @ 000001d4c8e3f2c0] \"Integrated Camera\" (video)\r\n"
    "[dshow @ 000001d4c8e3f2c0]   Alternative name \"@device_pnp_\\\\?\\usb#vid_04f2\"\r\n"
    "[dshow @ 000001d4c8e3f2c0] \"Dante Virtual Soundcard (x64)\" (audio)\r\n"
    "[dshow @ 000001d4c8e3f2c0]   Alternative name \"@device_cm_{33D9A762}\\wave_{7C5F}\"\r\n"
    "[dshow @ 000001d4c8e3f2c0] \"Microphone (Realtek Audio)\" (audio)\r\n"
    "dummy: Immediate exit requested\r\n";

TEST(ParseDevices, Cases) {
  std::string lf = kListing;
  // find gives the index of the '\r', so erasing one character there leaves the '\n' in place. The
  // condition assigns i before the body reads it.
  for (size_t i; (i = lf.find("\r\n")) != std::string::npos;) lf.erase(i, 1);
  struct Case {
    const char* name;
    std::string text;
    Names want;
  };
  // The name pattern is greedy: it runs to the last quote that is followed by a space and
  // "(audio)". That keeps the quotes inside a name, but also joins two entries on one line into a
  // single name. "Y"(audio) yields nothing because the space is missing.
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

TEST(AlternativeName, Cases) {
  // As wine lists a PulseAudio monitor: ffmpeg writes '_' for each ':' of
  // the moniker, so the alternative name never holds one.
  const std::string wine =
      "[dshow @ 0000000000a1b2c0] \"Monitor of Line: Dante\" (audio)\r\n"
      "[dshow @ 0000000000a1b2c0]   Alternative name "
      "\"@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\Monitor of Line_ Dante\"\r\n";
  struct Case {
    const char* name;
    std::string listing;
    std::string input;
    std::string want;
  };
  // The camera's next line does carry an alternative name, but its own line ends in (video), so
  // the audio pattern never selects it. "Dante Virtual Soundcard" is a mere prefix of a listed
  // name and fails the equality test. For the Realtek input the following line doesn't match, so
  // the search goes on to the end and gives "".
  const Case cases[] = {
      {"the line after the input's", kListing, "Dante Virtual Soundcard (x64)",
       "@device_cm_{33D9A762}\\wave_{7C5F}"},
      {"under wine", wine, "Monitor of Line: Dante",
       "@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\Monitor of Line_ Dante"},
      {"with LF line ends and no prefix", "\"A: B\" (audio)\n  Alternative name \"@alt\"\n",
       "A: B", "@alt"},
      {"an input without one", kListing, "Microphone (Realtek Audio)", ""},
      {"a video input is not an audio input", kListing, "Integrated Camera", ""},
      {"an input not listed", kListing, "Line: Dante", ""},
      {"a name is matched whole", kListing, "Dante Virtual Soundcard", ""},
      {"empty text", "", "Mic", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alternativeName(c.listing, c.input), c.want) << c.name;
  }
}

TEST(ParseChannelCount, Cases) {
  struct Case {
    const char* text;
    int want;
  };
  // A layout is looked up whole, then read as "N channels", then cut at its parenthesis:
  // "5.1(side)" becomes "5.1" and gives 6, while "(stereo)" has nothing before the parenthesis and
  // gives 0. Counts accept a sign, so "+3" is 3, and "-6" is raised to 0. 99999999999 doesn't fit
  // an int and also ends as 0, the value for an unknown layout.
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

// These three names are the ones ParseChannelCount above doesn't exercise. The size check makes a
// new or dropped layout show up here, and at() throws on a missing name, which fails the test.
TEST(ChannelLayouts, HoldsTheKnownNames) {
  EXPECT_EQ(channelLayouts.size(), 9u);
  EXPECT_EQ(channelLayouts.at("4.0"), 4);
  EXPECT_EQ(channelLayouts.at("5.0"), 5);
  EXPECT_EQ(channelLayouts.at("6.1"), 7);
}

}  // namespace
}  // namespace ambrel
