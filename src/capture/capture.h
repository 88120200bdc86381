// Capturing one channel of a DirectShow input as timed Opus packets: ffmpeg
// encodes the channel as Opus in an Ogg stream on its standard output, and
// each page of that stream is handed on as one packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capture/ogg_read.h"

namespace ambrel {

// A capture that has handed on no packet for this long is ended: ffmpeg
// may stay alive on an input that stopped delivering.
inline constexpr std::chrono::seconds kCaptureStall{3};
// The first packet may take this long instead: opening the input can be
// slow (a DirectShow driver waking up, a virus scan of ffmpeg).
inline constexpr std::chrono::seconds kFirstPacketWait{10};

// How long a capture may go without a packet before it is ended.
struct StallLimits {
  Clock::duration first = kFirstPacketWait;  // from ffmpeg's start to the first packet
  Clock::duration after = kCaptureStall;     // between packets after that
};

// Captures channel (counted from 1) of the DirectShow input called input and
// calls cb with each packet until the stream ends, cb fails, ffmpeg fails,
// no packet has come within the StallLimits or ctx ends. Always returns an
// error saying why it ended, after ffmpeg has been killed and waited for;
// ranked highest first: errFFmpegMissing; for a name holding ':', which is
// captured by its alternative name (dshowAudioInput), "couldn't find NAME
// among the audio inputs"; the platform's error when ffmpeg can't start;
// ctx's error once ctx has ended; "no audio from the input for
// 3 seconds" (or "10 seconds" before the first packet); ffmpeg's own words on
// standard error; cb's error; a damaged stream; errEOF. Runs on the caller's
// thread, with one watching thread.
Error Capture(const ContextPtr& ctx, const std::string& input, int channel, const OpusCallback& cb);

// ffmpeg's full argument list for capturing channel from the input given by
// inputArgs ("-f", "dshow", ..., "-i", "audio=NAME").
std::vector<std::string> captureArgs(const std::vector<std::string>& inputArgs, int channel);

// Runs tool with args, reads the Ogg Opus stream on its standard output with
// readOpus, then kills and waits for it. Returns as Capture does, with
// limits in place of the usual ones.
Error captureWith(const ContextPtr& ctx, const std::string& tool,
                  const std::vector<std::string>& args, const OpusCallback& cb,
                  StallLimits limits = {});

}  // namespace ambrel
