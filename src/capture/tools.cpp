#include "capture/tools.h"

#include <filesystem>
#include <system_error>

#include "platform/system.h"

namespace ambrel {

namespace fs = std::filesystem;

const Error errFFmpegMissing("ffmpeg is missing: reinstall the app");

namespace {

// Whether path names an existing entry (following links); isDir tells
// whether that entry is a directory.
bool exists(const fs::path& path, bool* isDir = nullptr) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (isDir) *isDir = fs::is_directory(st);
  return true;
}

}  // namespace

std::string findTool(const std::string& name) {
  const std::string file = name + kExeSuffix;

  // The installation puts the tools beside the executable, or in a
  // "Resources" directory next to the executable's directory.
  if (Result<std::string> exe = executablePath(); exe.ok()) {
    fs::path dir = fs::path(*exe).parent_path();
    const fs::path candidates[] = {dir / file,
                                   (dir / ".." / "Resources").lexically_normal() / file};
    for (const fs::path& candidate : candidates) {
      bool isDir = false;
      if (exists(candidate, &isDir) && !isDir) return candidate.string();
    }
  }

  if (std::string found = lookPath(file); !found.empty()) return found;

  for (const std::string& dir : packageToolDirs()) {
    std::string candidate = dir + file;
    if (exists(candidate)) return candidate;
  }
  return "";
}

}  // namespace ambrel
