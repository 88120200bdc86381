// Finding the outside executables Ambrel starts (ffmpeg, livekit-server).
#pragma once

#include <string>

#include "base/error.h"

namespace ambrel {

// Why a capture or a device query can't even begin.
// Message: "ffmpeg is missing: reinstall the app".
extern const Error errFFmpegMissing;

// The full path of the executable called name (given without extension), or
// "" when there is none. Looks beside Ambrel's own executable, then in
// "../Resources" from there, then on PATH, then (but on Windows) in
// /opt/homebrew/bin and /usr/local/bin. Nothing is cached. Any thread.
std::string findTool(const std::string& name);

}  // namespace ambrel
