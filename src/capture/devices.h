// The computer's DirectShow audio inputs, as ffmpeg reports them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

// ffmpeg channel-layout names and their channel counts ("stereo" -> 2).
extern const std::map<std::string, int, std::less<>> channelLayouts;

// The names of the DirectShow audio inputs, in ffmpeg's order (repeats kept).
// Fails only with errFFmpegMissing; an ffmpeg that fails, hangs or lists
// nothing gives an empty list. Starts ffmpeg and waits up to 10 seconds or
// until ctx ends. Any thread: one listing runs at a time, and callers that
// come while it runs wait for it and get its result; nothing is kept after.
Result<std::vector<std::string>> AudioDevices(const ContextPtr& ctx);

// How many channels the input called name offers. Fails with
// errFFmpegMissing, or with "couldn't read \"NAME\": is it running?" when
// ffmpeg can't open it or doesn't describe its stream within 10 seconds (or
// before ctx ends). Any thread.
Result<int> DeviceChannels(const ContextPtr& ctx, const std::string& name);

// The input names in ffmpeg's device listing (its standard-error text).
std::vector<std::string> parseDevices(std::string_view text);

// The alternative name ("@device_cm_{...}...") that ffmpeg's device listing
// gives on the line after the audio input called name, or "" when the
// listing has no such input or no such line.
std::string alternativeName(std::string_view listing, std::string_view name);

// ffmpeg's DirectShow input for the audio input called name: "audio=NAME".
// ffmpeg reads ':' in it as the separator between a video and an audio
// device, so a name holding ':' is given by its alternative name instead,
// from a fresh listing (up to 10 seconds, or until ctx ends): fails with
// "couldn't find NAME among the audio inputs" when the listing lacks it, or
// with ctx's error once ctx has ended. Any thread.
Result<std::string> dshowAudioInput(const ContextPtr& ctx, const std::string& ffmpeg,
                                    const std::string& name);

// The channel count of the first audio stream ffmpeg describes in text, or
// 0 when there is none or its layout is unknown.
int parseChannelCount(std::string_view text);

}  // namespace ambrel
