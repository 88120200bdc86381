// ffmpeg's command line: no process, no POSIX, so this runs under wine too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture.h"

namespace ambrel {
namespace {

TEST(CaptureArgs, BuildsTheCommandLine) {
  std::vector<std::string> want = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-fflags",
                                   "nobuffer",
                                   "-f",
                                   "dshow",
                                   "-audio_buffer_size",
                                   "20",
                                   "-i",
                                   "audio=Dante Virtual Soundcard (x64)",
                                   "-af",
                                   "pan=mono|c0=c11,aresample=48000",
                                   "-c:a",
                                   "libopus",
                                   "-b:a",
                                   "64k",
                                   "-application",
                                   "lowdelay",
                                   "-frame_duration",
                                   "20",
                                   "-page_duration",
                                   "20000",
                                   "-flush_packets",
                                   "1",
                                   "-f",
                                   "ogg",
                                   "pipe:1"};
  EXPECT_EQ(captureArgs({"-f", "dshow", "-audio_buffer_size", "20", "-i",
                         "audio=Dante Virtual Soundcard (x64)"},
                        12),
            want);
  EXPECT_EQ(captureArgs({}, 1)[7], "pan=mono|c0=c0,aresample=48000");
  EXPECT_EQ(captureArgs({}, 0)[7], "pan=mono|c0=c-1,aresample=48000");
}

}  // namespace
}  // namespace ambrel
