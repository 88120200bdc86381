#include "capture/devices.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "capture/tools.h"
#include "platform/process.h"

namespace ambrel {

const std::map<std::string, int, std::less<>> channelLayouts = {
    {"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"quad", 4}, {"4.0", 4},
    {"5.0", 5},  {"5.1", 6},    {"6.1", 7}, {"7.1", 8},
};

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(10);

// A device line of ffmpeg's DirectShow listing: "NAME" (audio).
const RE2& dshowAudioLine() {
  static const RE2 re(R"re("(.+)" \(audio\))re");
  return re;
}

// The line after a device line of the listing: Alternative name "NAME".
const RE2& alternativeNameLine() {
  static const RE2 re(R"re(^Alternative name "(.+)"$)re");
  return re;
}

// ffmpeg's description of an audio stream: codec, rate and channel layout.
const RE2& audioStreamLine() {
  static const RE2 re(R"re(Audio: [^,]+, \d+ Hz, ([^,]+))re");
  return re;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A signed decimal integer with an optional leading sign; 0 when s is not one
// or does not fit.
int parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int>(value);
}

// The lines of text, each trimmed of white space (a carriage return too).
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// What follows ffmpeg's "[dshow @ 0x...] " prefix on a line of the listing.
std::string_view withoutLogPrefix(std::string_view line) {
  if (!line.starts_with('[')) return line;
  size_t close = line.find("] ");
  return close == std::string_view::npos ? line : trim(line.substr(close + 2));
}

}  // namespace

std::vector<std::string> parseDevices(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : trimmedLines(text)) {
    std::string name;
    if (RE2::PartialMatch(line, dshowAudioLine(), &name)) names.push_back(std::move(name));
  }
  return names;
}

std::string alternativeName(std::string_view listing, std::string_view name) {
  const std::vector<std::string_view> lines = trimmedLines(listing);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string listed;
    if (!RE2::PartialMatch(lines[i], dshowAudioLine(), &listed) || listed != name) continue;
    std::string alternative;
    if (RE2::PartialMatch(withoutLogPrefix(lines[i + 1]), alternativeNameLine(), &alternative)) {
      return alternative;
    }
  }
  return "";
}

int parseChannelCount(std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(text, audioStreamLine(), &group)) return 0;
  std::string_view layout = trim(std::string_view(group.data(), group.size()));
  if (auto it = channelLayouts.find(layout); it != channelLayouts.end()) return it->second;
  std::vector<std::string_view> words = fields(layout);
  if (words.size() == 2 && words[1] == "channels") return std::max(parseInt(words[0]), 0);
  // A layout with a variant, such as "5.1(side)", counts as its base layout.
  size_t paren = layout.find('(');
  if (paren != std::string_view::npos && paren > 0) {
    if (auto it = channelLayouts.find(layout.substr(0, paren)); it != channelLayouts.end()) {
      return it->second;
    }
  }
  return 0;
}

namespace {

// ffmpeg's device listing: its standard-error text.
std::string listingText(const ContextPtr& ctx, const std::string& ffmpeg) {
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  std::string text = runForStderr(
      probeCtx, ffmpeg, {"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"});
  cancel();
  return text;
}

Result<std::vector<std::string>> listDevices(const ContextPtr& ctx) {
  std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return errFFmpegMissing;
  return parseDevices(listingText(ctx, ffmpeg));
}

// One listing and those who wait for its result; read and written under
// Listings::mu.
struct Listing {
  bool done = false;
  bool shared = false;  // done, and its caller was still there: the result holds for all
  Result<std::vector<std::string>> result = std::vector<std::string>{};
};

struct Listings {
  Mutex mu;
  CondVar cv;                                      // a listing ended, or a waiter's context did
  std::shared_ptr<Listing> current GUARDED_BY(mu);  // the one running, if any
};

Listings& listings() {
  static Listings l;
  return l;
}

}  // namespace

Result<std::vector<std::string>> AudioDevices(const ContextPtr& ctx) {
  Listings& l = listings();
  for (;;) {
    std::shared_ptr<Listing> listing;
    bool leading = false;
    {
      MutexLock lock(l.mu);
      if (!l.current) {
        l.current = std::make_shared<Listing>();
        leading = true;
      }
      listing = l.current;
    }
    if (leading) {
      auto result = listDevices(ctx);
      {
        MutexLock lock(l.mu);
        listing->result = result;
        listing->shared = !ctx->done();
        listing->done = true;
        l.current.reset();  // the next caller lists afresh
      }
      l.cv.notifyAll();
      return result;
    }
    {
      Context::Callback wake = ctx->onDone([&l] {
        MutexLock lock(l.mu);
        l.cv.notifyAll();
      });
      MutexLock lock(l.mu);
      while (!listing->done && !ctx->done()) l.cv.wait(lock);
      if (listing->shared) return listing->result;
      lock.unlock();
    }
    // An ended context gives nothing, as the listing itself would.
    if (ctx->done()) return std::vector<std::string>{};
    // The listing was cut short by its own caller's context: list again.
  }
}

Result<std::string> dshowAudioInput(const ContextPtr& ctx, const std::string& ffmpeg,
                                    const std::string& name) {
  if (name.find(':') == std::string::npos) return "audio=" + name;
  std::string alternative = alternativeName(listingText(ctx, ffmpeg), name);
  if (Error err = ctx->err(); !err.ok()) return err;
  if (alternative.empty()) {
    return Error("couldn't find " + quotedText(name) + " among the audio inputs");
  }
  return "audio=" + alternative;
}

Result<int> DeviceChannels(const ContextPtr& ctx, const std::string& name) {
  std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return errFFmpegMissing;
  const Error unreadable("couldn't read " + quotedText(name) + ": is it running?");
  Result<std::string> input = dshowAudioInput(ctx, ffmpeg, name);
  if (!input.ok()) return unreadable;
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  std::string text = runForStderr(probeCtx, ffmpeg,
                                  {"-hide_banner", "-f", "dshow", "-audio_buffer_size", "20", "-i",
                                   *input, "-t", "0.05", "-f", "null", "-"});
  cancel();
  if (int n = parseChannelCount(text); n != 0) return n;
  return unreadable;
}

}  // namespace ambrel
